#include "core/state/dictation_phase.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <future>
#include <thread>

#include "support/fake_app_handle.hpp"
#include "support/fake_platform.hpp"
#include "system/injector/level_meter.hpp"
#include "test_util.hpp"

namespace {

using namespace vl::state;
using namespace std::chrono_literals;

// A shell handle whose "pill" window exists and records what happens to it.
class PillHandle : public vl::test::FakeAppHandle {
 public:
  bool has_window(std::string_view label) override {
    // The next look at the window waits here for the test, while the pill is on its way.
    if (std::promise<void>* held = hold_next.exchange(nullptr)) {
      held->set_value();
      released.wait();
    }
    return label == "pill";
  }
  void show_window(std::string_view) override {
    ++shows;
    shown = true;
  }
  void hide_window(std::string_view) override {
    ++hides;
    shown = false;
  }
  void move_window(std::string_view, int x, int y) override { last_move = {x, y}; }
  std::atomic<int> shows{0};
  std::atomic<int> hides{0};
  std::atomic<bool> shown{false};
  std::pair<int, int> last_move{};
  std::atomic<std::promise<void>*> hold_next{nullptr};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 2s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  return done();
}

struct PhaseFixture : ::testing::Test {
  vl::test::TempDir dir;
  vl::test::FakePlatform fakes = vl::test::make_fake_platform_parts(dir.path);
  AppStatePtr state = AppState::create(fakes.platform());
  std::shared_ptr<PillHandle> handle = std::make_shared<PillHandle>();

  void SetUp() override {
    fakes.focus->set({.window = 1, .caret = vl::platform::Rect{500, 300, 501, 318}});
    state->pill_overlay->sample_period = 5ms;
    state->pill_overlay->move_period = 1ms;
  }
  void TearDown() override { vl::injector::set_pill_visible(state->pill_overlay, false); }
  void attach() {
    state->app_handle.replace(handle);
    state->pill_overlay->app_handle.replace(handle);
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : handle->events()) out.push_back(e.name);
    return out;
  }
  // Runs `io` until the pill has had `n` telemetry messages (bounded): a busy machine may
  // give the task fewer steps than its period promises in any fixed window.
  std::vector<std::string> run_until_ticks(boost::asio::io_context& io, std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (handle->payloads("pill-telemetry").size() < n && std::chrono::steady_clock::now() < end) io.run_for(10ms);
    return handle->payloads("pill-telemetry");
  }
};

TEST_F(PhaseFixture, BeforeTheShellOnlyThePhaseIsStored) {
  set_dictation_phase(*state, PhaseListening{});
  EXPECT_TRUE(std::holds_alternative<PhaseListening>(state->inner.lock()->phase));
  EXPECT_TRUE(handle->events().empty());
  EXPECT_EQ(handle->shows.load(), 0);
}

TEST_F(PhaseFixture, ListeningTwiceShowsThePillOnceNearTheCaretAndSendsTelemetryThenState) {
  attach();
  set_dictation_phase(*state, PhaseListening{"你好"});
  set_dictation_phase(*state, PhaseListening{"你好世界"});
  // The caret thread places the pill and shows it: the phase setter never waits for it.
  for (int i = 0; i < 400 && handle->shows.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(handle->shows.load(), 1);
  EXPECT_EQ(handle->last_move, (std::pair<int, int>{381, 328}));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"pill-telemetry", "state-changed", "pill-telemetry", "state-changed"}));
  for (const auto& e : handle->events()) {
    EXPECT_EQ(e.label, e.name == "pill-telemetry" ? "pill" : "") << e.name << " goes to the pages that read it";
  }
  const auto telemetry = vl::Json::parse(handle->payloads("pill-telemetry").back());
  EXPECT_EQ(telemetry["phase"]["kind"], "listening");
  EXPECT_EQ(telemetry.at("enableLiveInlineTyping"), false);
  EXPECT_TRUE(telemetry.at("recognizedCount").is_number_unsigned());
  set_dictation_phase(*state, PhaseIdle{});
  EXPECT_EQ(handle->hides.load(), 1);
}

TEST_F(PhaseFixture, DelayedHideLeavesANewDictationAloneAndHidesOtherwise) {
  attach();
  boost::asio::io_context io;
  set_dictation_phase(*state, PhaseCompleted{"完成", 12});
  set_dictation_phase(*state, PhaseListening{});  // a new dictation within the delay
  schedule_pill_hide(state, 10ms, io.get_executor());
  io.run();
  io.restart();
  EXPECT_TRUE(std::holds_alternative<PhaseListening>(state->inner.lock()->phase));
  EXPECT_EQ(handle->hides.load(), 0);

  // An error's hide after a cancel already set idle: hides again and sends idle telemetry.
  set_dictation_phase(*state, PhaseError{"出错"});
  set_dictation_phase(*state, PhaseIdle{});
  handle->clear();
  schedule_pill_hide(state, 10ms, io.get_executor());
  io.run();
  EXPECT_EQ(handle->hides.load(), 2);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"pill-telemetry"})) << "no state-changed from the hide";
  const auto telemetry = vl::Json::parse(handle->payloads("pill-telemetry").back());
  EXPECT_EQ(telemetry.dump(), R"({"phase":{"kind":"idle"},"audioLevel":0.05,"recognizedCount":0,"enableLiveInlineTyping":false})");
}

// The delayed hide reads the phase, then reaches the pill; a new dictation that shows its
// pill in between must keep it, whichever of the two reaches the window last.
TEST_F(PhaseFixture, ADelayedHideCrossingANewDictationsShowLeavesThePillShown) {
  attach();
  set_dictation_phase(*state, PhaseCompleted{"完成", 12});
  ASSERT_TRUE(eventually([&] { return handle->shown.load(); }));

  boost::asio::io_context io;
  schedule_pill_hide(state, 0ms, io.get_executor());
  std::promise<void> hide_at_the_pill;
  handle->hold_next = &hide_at_the_pill;
  std::thread hide([&] { io.run(); });
  hide_at_the_pill.get_future().wait();  // the hide has set idle and is on its way to the window

  std::atomic<bool> shown_phase{false};
  std::thread show([&] {
    set_dictation_phase(*state, PhaseListening{});
    shown_phase = true;
  });
  eventually([&] { return shown_phase.load(); }, 200ms);  // it may wait for the hide to be done
  handle->release.set_value();
  hide.join();
  show.join();

  EXPECT_TRUE(std::holds_alternative<PhaseListening>(state->inner.lock()->phase));
  EXPECT_TRUE(eventually([&] { return handle->shown.load(); })) << "the listening dictation has no pill";
  EXPECT_TRUE(state->pill_overlay->visible.load());
}

// With the telemetry task running, each change of the phase still reaches the pill at once,
// ahead of the panel's snapshot: the polishing text does not wait for the task's next step.
TEST_F(PhaseFixture, EveryPhaseChangeReachesThePillAtOnceBesideTheTask) {
  attach();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, pill_telemetry_task(state), boost::asio::detached);
  io.run_for(20ms);
  const DictationPhase phases[] = {PhaseListening{}, PhasePolishing{"原文"}, PhaseCompleted{"终稿", 40}};
  for (const auto& phase : phases) {
    const std::string kind = phase_to_json(phase)["kind"];
    SCOPED_TRACE(kind);
    handle->clear();
    set_dictation_phase(*state, phase);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"pill-telemetry", "state-changed"}));
    const auto sent = handle->payloads("pill-telemetry");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(vl::Json::parse(sent.front())["phase"], phase_to_json(phase));
    run_until_ticks(io, 3);  // the task steps between the changes
  }
  set_dictation_phase(*state, PhaseIdle{});
  io.run_for(50ms);
}

TEST_F(PhaseFixture, TelemetryTaskSendsNothingWhileIdleAndTicksWhileADictationShows) {
  attach();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, pill_telemetry_task(state), boost::asio::detached);
  io.run_for(500ms);
  EXPECT_TRUE(handle->events().empty()) << "an idle task sends nothing";

  set_dictation_phase(*state, PhaseListening{"你好"});
  handle->clear();
  const auto ticks = run_until_ticks(io, 2);
  ASSERT_GE(ticks.size(), 2u) << "the task ticks while a dictation shows";
  EXPECT_EQ(vl::Json::parse(ticks.back())["phase"]["kind"], "listening");

  set_dictation_phase(*state, PhaseIdle{});
  io.run_for(100ms);  // a tick already under way may still go out
  handle->clear();
  io.run_for(500ms);
  EXPECT_TRUE(handle->events().empty());
}

TEST(PillTelemetryJson, NonFiniteLevelIsNull) {
  const auto text = pill_telemetry_json({PhasePolishing{"原文"}, std::nanf(""), 3, true});
  EXPECT_EQ(text, R"({"phase":{"kind":"polishing","rawText":"原文"},"audioLevel":null,"recognizedCount":3,"enableLiveInlineTyping":true})");
}

}  // namespace
