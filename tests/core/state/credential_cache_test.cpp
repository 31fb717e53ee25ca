// The state's credential cache: one load at start-up, the program's own writes kept, changes
// made by other programs followed, and a keyring that fails or hangs never holding up
// start-up, a snapshot or a settings rebuild.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/state/app_state.hpp"
#include "core/state/credential_cache.hpp"
#include "core/state/credentials.hpp"
#include "core/state/snapshot.hpp"
#include "core/state/text.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_platform.hpp"
#include "test_util.hpp"

namespace {

using namespace vl::state;
using namespace std::chrono_literals;

// Each test gets its own temporary directory and fake platform. dir is declared before fakes
// because the initialiser of fakes reads dir.path, and members are built in declaration order.
// Tests set up the fakes, call make(), then change the same fakes behind the running state.
struct CacheFixture : ::testing::Test {
  vl::test::TempDir dir;
  vl::test::FakePlatform fakes = vl::test::make_fake_platform_parts(dir.path);

  // Creating the state starts the key load, so stored items and any stall or failure that should
  // affect start-up must be set on the fakes before this call.
  AppStatePtr make(CredentialCacheOptions cache = {}) {
    return AppState::create(fakes.platform(), {.credential_cache = cache});
  }
  // Goes through the serialized text and back, so the tests check the JSON a reader would parse.
  // The check is EXPECT because ASSERT needs a function that returns void.
  static vl::Json snapshot_json(AppState& state) {
    std::string out;
    EXPECT_TRUE(serialize_snapshot(build_snapshot(state), out));
    return vl::json_parse(out).value();
  }
  // The snapshot of the last "state-changed" the pages got; null before the first.
  static vl::Json last_emitted(const vl::test::FakeAppHandle& handle) {
    auto payloads = handle.payloads("state-changed");
    return payloads.empty() ? vl::Json() : vl::json_parse(payloads.back()).value();
  }
  // Polls until `done` holds; false after five seconds.
  static bool eventually(const std::function<bool()>& done) {
    // The deadline is only looked at between calls, so a `done` that blocks is not cut short. It
    // may run many times and must bear repeating.
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One more try after the deadline, so a condition that came true during the last sleep still
    // counts.
    return done();
  }
};

TEST_F(CacheFixture, ReadsTheStoreOnceAndFollowsItsOwnWrites) {
  // Stored with blanks around it: the settings below must hold "vk", so the value is trimmed on
  // its way from the store.
  fakes.credentials->put("Vocalith/volc_speech_api_key", "VocalithUser", " vk ");
  auto state = make();
  ASSERT_TRUE(state->credential_cache->loaded());
  // The baseline for the last check of the test. Start-up costs one read for each known key, and
  // the count must not grow after that.
  const int reads = fakes.credentials->reads();
  EXPECT_EQ(reads, static_cast<int>(kAllCredentialKeys.size()));

  auto& store = *state->platform.credentials;
  for (int i = 0; i < 3; ++i) (void)build_snapshot(*state);
  refresh_recognition_settings(*state);
  EXPECT_EQ(state->engine->recognition_settings->copy().volc_speech_key, "vk");
  EXPECT_TRUE(snapshot_json(*state)["hasVolcSpeechKey"].get<bool>());

  ASSERT_TRUE(write_credential(store, "openai_api_key", "sk-1"));
  EXPECT_TRUE(snapshot_json(*state)["savedProviderKeys"]["openai"].get<bool>());
  // A blank value counts as no key: the write succeeds, the page flag goes off and the item is
  // removed from the store.
  ASSERT_TRUE(write_credential(store, "volc_speech_api_key", " "));
  EXPECT_FALSE(snapshot_json(*state)["hasVolcSpeechKey"].get<bool>());
  EXPECT_FALSE(fakes.credentials->item("Vocalith/volc_speech_api_key").has_value());

  // Both kinds of write are refused here, a new value and a removal by an empty one. The cache
  // must follow the store's answer, so "sk-1" stays readable after each.
  fakes.credentials->set_fail_writes(true);
  EXPECT_FALSE(write_credential(store, "openai_api_key", "sk-2"));
  EXPECT_FALSE(write_credential(store, "openai_api_key", ""));
  EXPECT_EQ(read_credential(store, "openai_api_key"), "sk-1") << "a refused write changes nothing";

  EXPECT_EQ(fakes.credentials->reads(), reads) << "no read after start-up reaches the store";
}

TEST_F(CacheFixture, HungKeyringHoldsNothingUpAndItsKeysArriveLater) {
  fakes.credentials->put("Vocalith/volc_speech_api_key", "VocalithUser", "vk");
  // Set before make(), so the load at start-up is the one that hangs.
  fakes.credentials->set_stall_reads(true);
  auto state = make({.startup_wait = 20ms, .retry_interval = 0ms});
  // Start-up, snapshots and rebuilds all return while the keyring answers nothing.
  EXPECT_FALSE(state->credential_cache->loaded());
  EXPECT_FALSE(snapshot_json(*state)["hasVolcSpeechKey"].get<bool>());
  refresh_recognition_settings(*state);
  EXPECT_EQ(state->engine->recognition_settings->copy().volc_speech_key, "");

  fakes.credentials->set_stall_reads(false);
  // Nothing here asks for a rebuild after the stall ends, so the late load has to refresh the
  // recognition settings by itself.
  ASSERT_TRUE(eventually([&] { return state->engine->recognition_settings->copy().volc_speech_key == "vk"; }));
  EXPECT_TRUE(snapshot_json(*state)["hasVolcSpeechKey"].get<bool>());
}

TEST_F(CacheFixture, FailedLoadIsShownAndRetriedUntilTheKeyringAnswers) {
  fakes.credentials->put("Vocalith/openai_api_key", "VocalithUser", "sk-1");
  fakes.credentials->set_fail_reads(true);
  auto state = make({.startup_wait = 2s, .retry_interval = 0ms});
  // The banner starts with a fixed text and carries the store's own error after it, hence a prefix
  // check here and a search below. The lock is taken afresh for each poll and not held across the
  // sleeps.
  ASSERT_TRUE(eventually([&] { return state->inner.lock()->status_banner.starts_with(kKeyringUnreadableBanner); }));
  EXPECT_NE(state->inner.lock()->status_banner.find(vl::test::FakeCredentialStore::unreachable_text),
            std::string::npos);
  EXPECT_FALSE(snapshot_json(*state)["savedProviderKeys"]["openai"].get<bool>());

  // A key the user saves meanwhile is kept, and a later reload does not overwrite it.
  ASSERT_TRUE(write_credential(*state->platform.credentials, "volc_speech_api_key", "vk-new"));

  fakes.credentials->set_fail_reads(false);
  // A read of an unknown key starts a reload (unless one is still running).
  ASSERT_TRUE(eventually([&] {
    (void)build_snapshot(*state);
    return state->credential_cache->loaded();
  }));
  // A separate wait, because the cache counts as loaded before its result has been reported to the
  // state, and it is the report that clears the banner.
  ASSERT_TRUE(eventually([&] { return state->inner.lock()->status_banner.empty(); }));
  auto json = snapshot_json(*state);
  EXPECT_TRUE(json["savedProviderKeys"]["openai"].get<bool>());
  EXPECT_TRUE(json["hasVolcSpeechKey"].get<bool>());
  EXPECT_EQ(state->engine->recognition_settings->copy().volc_speech_key, "vk-new");
}

// Uses the cache without a state. The first load fails and its report is held inside the callback;
// a second load succeeds meanwhile; then the first report is let go. The success must still be
// told last.
TEST_F(CacheFixture, AFailureReportedLateDoesNotOutliveTheLoadThatSucceededAfterIt) {
  fakes.credentials->set_fail_reads(true);
  auto cache = std::make_shared<CredentialCache>(fakes.credentials, std::vector<std::string>{"Vocalith/a"},
                                                 CredentialCacheOptions{.startup_wait = 0ms, .retry_interval = 0ms});
  // One promise tells the test that the failure report has begun, the other lets it end. A promise
  // can be set only once, so the callback allows for a single failed load.
  std::promise<void> failure_reporting;
  std::promise<void> let_failure_finish;
  auto release = let_failure_finish.get_future().share();
  std::mutex mutex;
  std::vector<bool> reports;  // what the state would show, in the order it was told
  cache->set_on_loaded([&](const CredentialCache::LoadResult& result) {
    if (!result) {
      failure_reporting.set_value();
      release.wait();  // the loader thread is slow to tell the state
    }
    // Locked only after the wait. Held during it, the mutex itself would keep a success report
    // behind the failure, and the test could not notice a wrong order.
    std::lock_guard lock(mutex);
    reports.push_back(result.has_value());
  });
  // With the store stalled and no start-up wait, start_loading() returns before the load has
  // failed, which sends the failure through the callback.
  fakes.credentials->set_stall_reads(true);
  ASSERT_FALSE(cache->start_loading().has_value());  // the failure comes later, through the callback
  fakes.credentials->set_stall_reads(false);
  failure_reporting.get_future().wait();

  fakes.credentials->set_fail_reads(false);
  (void)cache->read("Vocalith/a");  // starts the reload that succeeds
  // Holds while the failure report is still blocked, so loading does not wait for reporting. Only
  // then is the failure released, which makes it the later one to finish unless the cache keeps
  // the order.
  ASSERT_TRUE(eventually([&] { return cache->loaded(); }));
  let_failure_finish.set_value();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return reports.size() == 2;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(reports, (std::vector<bool>{false, true})) << "the state is left showing the success";
}

TEST_F(CacheFixture, KeysChangedByAnotherProgramReachThePagesAndTheNextDictation) {
  auto state = make();
  auto handle = std::make_shared<vl::test::FakeAppHandle>();
  *state->app_handle.lock() = handle;
  // The state registers one watch on the store, and outside changes arrive through it.
  ASSERT_EQ(fakes.credentials->watches(), 1);
  auto& store = *state->platform.credentials;
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::string> stored;  // nullopt: the item is removed
    bool page_shows_key;
  };
  // The rows share one state and build on each other: the second replaces the key the first
  // stored, and the last two remove keys stored above. A removal with nothing stored would change
  // nothing and leave the wait below without an event.
  const Case cases[] = {
      {"Doubao key stored", "volc_speech_api_key", " vk-outside ", true},
      {"Doubao key replaced", "volc_speech_api_key", "vk-2", true},
      {"polishing key stored", "openai_api_key", "sk-outside", true},
      {"Doubao key removed", "volc_speech_api_key", std::nullopt, false},
      {"polishing key removed", "openai_api_key", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the second row would pass at once on the first row's event, since both show
    // the key as present.
    handle->clear();
    fakes.credentials->change_outside(credential_target(c.key), c.stored);
    // For example, " vk-outside " is expected as "vk-outside", and a removed item as an empty
    // string.
    const std::string expected = c.stored ? std::string(vl::state::trim_unicode(*c.stored)) : "";
    ASSERT_TRUE(eventually([&] {
      auto page = last_emitted(*handle);
      if (page.is_null()) return false;
      const bool shown = c.key == "openai_api_key" ? page["savedProviderKeys"]["openai"].get<bool>()
                                                   : page["hasVolcSpeechKey"].get<bool>();
      return shown == c.page_shows_key;
    }));
    // What the next dictation uses: the recognition settings and the polishing key.
    EXPECT_EQ(read_credential(store, c.key), expected);
    // Read without polling, so the settings must already be rebuilt when the page event goes out.
    auto settings = state->engine->recognition_settings->copy();
    if (c.key == "volc_speech_api_key") {
      EXPECT_EQ(settings.volc_speech_key, expected);
    } else {
      EXPECT_EQ(settings.openai_asr_key, expected) << "reused for OpenAI recognition";
    }
  }
}

TEST_F(CacheFixture, LockedKeyringLendsNoKeysUntilItIsUnlocked) {
  fakes.credentials->put("Vocalith/volc_speech_api_key", "VocalithUser", "vk");
  // An hour between retries keeps an ordinary read from starting the reload, so recovery below has
  // to come from the announced change.
  auto state = make({.retry_interval = std::chrono::hours(1)});
  ASSERT_EQ(state->engine->recognition_settings->copy().volc_speech_key, "vk");

  fakes.credentials->set_fail_reads(true);  // locked: the items are there, their secrets are not
  // The announcement causes a reload, which fails. The key loaded earlier is dropped rather than
  // kept, and must be gone from settings and snapshot by the time the banner shows.
  fakes.credentials->announce_change();
  ASSERT_TRUE(eventually([&] { return state->inner.lock()->status_banner.starts_with(kKeyringUnreadableBanner); }));
  EXPECT_EQ(state->engine->recognition_settings->copy().volc_speech_key, "");
  EXPECT_FALSE(snapshot_json(*state)["hasVolcSpeechKey"].get<bool>());

  fakes.credentials->set_fail_reads(false);
  // Nothing is stored again: the "vk" expected below is the original item, read afresh.
  fakes.credentials->announce_change();
  ASSERT_TRUE(eventually([&] { return state->inner.lock()->status_banner.empty(); }));
  EXPECT_EQ(state->engine->recognition_settings->copy().volc_speech_key, "vk");
  EXPECT_TRUE(snapshot_json(*state)["hasVolcSpeechKey"].get<bool>());
}

TEST_F(CacheFixture, TheEchoOfItsOwnWriteKeepsTheWriteAndRedrawsNothing) {
  fakes.credentials->set_echo_own_writes(true);
  auto state = make();
  auto handle = std::make_shared<vl::test::FakeAppHandle>();
  *state->app_handle.lock() = handle;
  auto& store = *state->platform.credentials;
  ASSERT_TRUE(write_credential(store, "deepseek_api_key", "sk-own"));
  // Reloads run one after the other and report in order: once the change that follows has
  // reached the page, the echo's reload has been and gone.
  fakes.credentials->change_outside("Vocalith/volc_speech_api_key", "vk");
  ASSERT_TRUE(eventually([&] {
    auto page = last_emitted(*handle);
    return !page.is_null() && page["hasVolcSpeechKey"].get<bool>();
  }));
  // The one event belongs to the outside change, so neither the write nor its echo sent any. The
  // handle was attached before the write and would have recorded them.
  EXPECT_EQ(handle->payloads("state-changed").size(), 1u) << "the echo found nothing new";
  EXPECT_EQ(read_credential(store, "deepseek_api_key"), "sk-own");
}

TEST_F(CacheFixture, StopsFollowingTheStoreWhenItGoes) {
  auto state = make();
  ASSERT_EQ(fakes.credentials->watches(), 1);
  // A weak pointer, so the test does not itself keep the cache alive. Its end is polled for
  // because another thread may be the last to let go.
  std::weak_ptr<CredentialCache> cache = state->credential_cache;
  state.reset();
  ASSERT_TRUE(eventually([&] { return cache.expired(); }));
  EXPECT_EQ(fakes.credentials->watches(), 0);
  fakes.credentials->announce_change();  // nobody left to call
}

}  // namespace
