// The local route wired to the shared records and bound into the dictation start, with the
// real runtime and the test model (it hears "hello world 123" in anything): a local start
// shows live text while the user speaks, a streaming start whose service fails or stays
// silent moves to live local decoding of the whole take, and the engine's tasks end with
// the dictation.
#include "core/state/local_route.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>
#include <thread>

#include "audio/engine/mic_buffer.hpp"
#include "audio/engine/weak_network.hpp"
#include "audio/sense_voice/reload.hpp"
#include "audio/sense_voice/test_model.hpp"
#include "core/state/credentials.hpp"
#include "core/state/dictation.hpp"
#include "core/state/live_typing.hpp"
#include "core/state/test_util.hpp"
#include "support/fake_platform.hpp"
#include "support/mock_ws_server.hpp"

namespace vl::state {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHeard = "hello world 123";

// Loads the model through the normal reload, with the locator pointed at the test files, into the
// engine's own slots, so that local recognition finds it there. Returns false when the model
// cannot be made or the reload fails.
bool load_test_model(EngineShared& engine, const std::filesystem::path& dir) {
  if (!test::make_test_model(dir)) return false;
  sense_voice::RuntimeLocator locator;
  locator.find_model = [dir] { return std::optional(test::model_files(dir)); };
  locator.find_runtime = [] { return std::optional(test::test_runtime_path()); };
  locator.options.num_threads = 1;
  return sense_voice::run_reload({engine.sense_voice, engine.sense_voice_loaded, engine.sense_voice_full_fp32}, "en",
                                 sense_voice::next_reload_generation(), locator, {});
}

// Waits (bounded) until `done` holds.
template <class Done>
bool eventually(Done done) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// Sets up a streaming recording by hand and calls the switch directly, without a dictation start
// or a server.
TEST(LocalRoute, FailedStreamingDictationContinuesOnTheLocalRecogniser) {
  test::ScratchDir model{"route"};
  test::TempDir dir;
  auto fakes = test::make_fake_platform_parts(dir.path);
  auto state = AppState::create(fakes.platform());
  auto engine = state->engine;
  ASSERT_TRUE(load_test_model(*engine, model.path));

  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> live;
  std::vector<std::string> notices;
  // The callbacks run on the engine's threads while the test reads the same vectors, hence the
  // mutex. They hold references to locals, so the threads are joined before the test ends.
  engine->live_text_callback->replace(std::make_shared<std::function<void(const std::string&, bool)>>(
      [&](const std::string& text, bool definite) {
        std::lock_guard lock(mutex);
        live.emplace_back(text, definite);
      }));
  engine->notice_callback->replace(std::make_shared<std::function<void(const std::string&)>>([&](const std::string& text) {
    std::lock_guard lock(mutex);
    notices.push_back(text);
  }));
  {
    // A take in which two seconds have already been heard: 2.0 s at 16000 samples a second gives
    // the 32000 voiced samples. This buffer is what the local recogniser decodes after the switch.
    std::lock_guard lock(engine->recording->mutex);
    auto& s = engine->recording->state;
    s.recording = true;
    s.streaming = true;
    s.sample_rate = 16000;
    s.fallback_samples = test::tone(2.0);
    s.voice_seen = true;
    s.fallback_voice_seen = true;
    s.voiced_samples = 32000;
  }

  boost::asio::io_context io;
  // Keeps io.run() from returning while nothing is queued; it is released below so that the runner
  // can be joined.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  boost::asio::thread_pool pool(1);
  EngineExecutors executors{io.get_executor(), pool.get_executor()};

  // The first call clears streaming and passes its reason on as the notice. The second finds
  // streaming off and returns without one, which is why exactly one notice is expected.
  switch_to_local_recognition(engine, executors, "连接中断：连接已断开");
  switch_to_local_recognition(engine, executors, "second");  // no longer streaming: nothing

  eventually([&] {
    std::lock_guard lock(mutex);
    return !live.empty();
  });
  {
    std::lock_guard lock(engine->recording->mutex);
    engine->recording->state.recording = false;
  }
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(live.front().first, kHeard);
    EXPECT_EQ(notices, std::vector<std::string>{"连接中断：连接已断开"});
  }
  EXPECT_FALSE(engine->recording->state.streaming);
  EXPECT_NE(engine->task_stop_flag->copy(), nullptr);
  // The flag goes up before the joins: the live tasks end on it, and only with them gone and the
  // work guard released can io.run() return.
  engine->task_stop_flag->copy()->store(true);
  work.reset();
  runner.join();
  pool.join();
}

// The start with the services as start-up binds them: a sandbox dictation with live typing
// on, so the live text shows in the sandbox as the user sees it.
TEST(LocalRoute, TheStartRunsLocalRecognitionAndItsTasksEndWithTheDictation) {
  enum class Route { local, volc };
  struct Case {
    const char* name;
    Route route;
    std::optional<test::MockWsScript> script;
    double voice_seconds;  // fed before the runtime runs: what the first ticks see
    std::optional<std::string> notice;  // nullopt: none; "": the session's own failure text
  } cases[] = {
      {"local route", Route::local, std::nullopt, 1.0, std::nullopt},
      {"streaming service refuses", Route::volc, test::MockWsScript{.upgrade = test::MockWsScript::Upgrade::refuse}, 1.0,
       ""},
      {"streaming service stays silent", Route::volc, test::MockWsScript{}, 1.6,
       std::string(engine::kWeakNetworkNotice)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir model{"bound"};
    test::TempDir dir;
    auto fakes = test::make_fake_platform_parts(dir.path);
    test::MockWsServer ws;
    if (c.script) ws.enqueue(*c.script);
    auto state = AppState::create(fakes.platform());
    auto engine = state->engine;
    ASSERT_TRUE(load_test_model(*engine, model.path));

    std::mutex mutex;
    std::vector<std::string> notices;
    // The state holds the engine and the engine holds this callback, so a shared pointer here
    // would close a cycle and keep the state alive for good.
    std::weak_ptr<AppState> weak = state;
    engine->live_text_callback->replace(std::make_shared<std::function<void(const std::string&, bool)>>(
        [weak](const std::string& text, bool definite) {
          if (auto s = weak.lock()) apply_live_transcript(s, text, definite);
        }));
    engine->notice_callback->replace(
        std::make_shared<std::function<void(const std::string&)>>([&](const std::string& text) {
          std::lock_guard lock(mutex);
          notices.push_back(text);
        }));

    // Unlike the first test there is no work guard, so run() returns by itself when the tasks are
    // done. The thread must therefore start only after the dictation has queued its work; on an
    // empty context run() would return at once.
    boost::asio::io_context io;
    boost::asio::thread_pool pool(1);
    auto services = std::make_shared<DictationServices>();
    services->tasks = io.get_executor();
    services->volc_options.hosts = {"127.0.0.1:" + std::to_string(ws.port()), "127.0.0.1", false};
    // The services are completed before they are put into the state, where the dictation start
    // picks them up.
    bind_local_recognition(*services, state, {io.get_executor(), pool.get_executor()});
    state->dictation_services.replace(services);

    {
      auto inner = state->inner.lock();
      inner->preferences.asr_provider = c.route == Route::local ? AsrProvider::localSenseVoice : AsrProvider::volcSeedASR;
      inner->preferences.enable_live_inline_typing = true;
      // Text already in the sandbox: live text is appended to it, and a cancel must bring exactly
      // this back.
      inner->sandbox_text = "前文";
    }
    if (c.route == Route::volc) { ASSERT_TRUE(write_credential(*state->platform.credentials, kVolcSpeechKey, "key")); }
    {
      std::lock_guard lock(engine->recording->mutex);
      engine->recording->state.sample_rate = 16000;
    }
    start_dictation(state, true);
    ASSERT_TRUE(engine->recording->state.recording);
    // The runtime has not run yet, so a streaming start cannot have failed over at this point;
    // this shows the route that was chosen, not the one it ends on.
    ASSERT_EQ(engine->recording->state.streaming, c.route == Route::volc);

    const auto speech = test::tone(c.voice_seconds);
    const engine::MicBufferContext feed{engine->recording, [] { return false; }, engine->volc};
    // Blocks of 160 samples are 10 ms at 16 kHz, so 1.0 s of voice makes 100 blocks and 1.6 s
    // makes 160. A remainder shorter than a block would be left out.
    for (std::size_t i = 0; i + 160 <= speech.size(); i += 160) {
      engine::process_mic_buffer(feed, std::span(speech).subspan(i, 160));
    }

    // The runtime runs only the dictation's work: it runs dry once every task has ended.
    std::promise<void> drained;
    std::thread runner([&] {
      io.run();
      drained.set_value();
    });
    const std::string shown = "前文" + std::string(kHeard);
    EXPECT_TRUE(eventually([&] { return state->inner.lock()->sandbox_text == shown; }))
        << state->inner.lock()->sandbox_text;
    // False on all routes by now: the local one never streamed, and the other two have switched
    // over.
    EXPECT_FALSE(engine->recording->state.streaming);
    {
      std::lock_guard lock(mutex);
      if (!c.notice) {
        EXPECT_TRUE(notices.empty());
      } else {
        ASSERT_EQ(notices.size(), 1u);
        if (!c.notice->empty()) { EXPECT_EQ(notices[0], *c.notice); }
      }
    }

    // Fetched before the cancel, so that the check below reads this dictation's own flag whatever
    // the cancel does to the shared slot.
    auto flag = engine->task_stop_flag->copy();
    ASSERT_TRUE(flag);
    cancel_active_dictation(state);
    EXPECT_TRUE(flag->load());
    // The cancel restores the earlier text before it returns, without waiting for the tasks to
    // end.
    EXPECT_EQ(state->inner.lock()->sandbox_text, "前文");
    const bool ended = drained.get_future().wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "a task of the cancelled dictation still runs";
    // Without this a task that never ends would make the join below hang instead of letting the
    // test report the failure.
    if (!ended) io.stop();
    runner.join();
    pool.join();
    // Checked again after both joins, when no task is left that could still write: a decode that
    // was under way during the cancel must not have put its text back.
    EXPECT_EQ(state->inner.lock()->sandbox_text, "前文") << "nothing reached the sandbox after the cancel";
  }
}

}  // namespace
}  // namespace vl::state
