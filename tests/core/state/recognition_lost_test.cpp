// A streaming dictation whose service fails with no local model installed, from the start to
// the end of the finish, against the mock streaming service: nothing announces an offline
// take-over; the dictation ends in the error phase with the cause, or delivers what was
// recognised before only with a banner that says the rest was lost. And a streaming
// dictation the screen lock ends: it stops recording and sending, and what was recognised
// waits on the clipboard.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "audio/engine/mic_buffer.hpp"
#include "audio/volc_asr/volc_test_support.hpp"
#include "core/state/credentials.hpp"
#include "core/state/delivery.hpp"
#include "core/state/dictation.hpp"
#include "core/state/finish.hpp"
#include "core/state/finish_services.hpp"
#include "core/state/local_route.hpp"
#include "core/state/recognition_settings.hpp"
#include "support/fake_platform.hpp"
#include "support/mock_ws_server.hpp"
#include "test_util.hpp"

namespace {

using namespace vl::state;
using namespace std::chrono_literals;
using vl::test::MockWsAction;
using vl::test::MockWsScript;

constexpr std::string_view kTakeOverPrefix = "✈️ 离线满血热备已接管：";

struct RecognitionLost : ::testing::Test {
  vl::test::TempDir dir;
  vl::test::FakePlatform fakes = vl::test::make_fake_platform_parts(dir.path);
  vl::test::MockWsServer ws;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  std::thread io_thread{[this] { io.run(); }};
  boost::asio::thread_pool pool{2};
  AppStatePtr state = AppState::create(fakes.platform());

  std::mutex mutex;
  std::vector<DictationPhase> phases;
  std::vector<std::string> polished, pasted, on_clipboard;
  std::atomic<int> finishes{0};  // finish runs that have ended

  RecognitionLost() {
    auto services = std::make_shared<DictationServices>();
    services->tasks = io.get_executor();
    services->volc_options.hosts = {"127.0.0.1:" + std::to_string(ws.port()),
                                    "127.0.0.1:" + std::to_string(ws.port()), false};
    services->volc_options.connect_timeout = 800ms;
    services->volc_options.close_wait = 300ms;
    services->volc_options.idle_limit = 800ms;
    services->foreground_app_info = [] { return ForegroundApp{"gedit", "gedit", "notes.txt - gedit"}; };
    services->read_focused_selection = [] { return FocusedSelectionRead{"", "", true}; };
    services->read_clipboard_text = [] { return std::string(); };
    services->set_dictation_phase = [this](const DictationPhase& p) { record_phase(p); };
    services->spawn_context_thread = [](std::function<void()>) { return false; };
    services->finish_dictation = [this] { finish(); };
    services->lock_look = 10ms;
    bind_local_recognition(*services, state, {io.get_executor(), pool.get_executor()});
    state->dictation_services.replace(std::move(services));
    state->engine->sense_voice_loaded->store(false);  // no local model installed

    // As the program wires them: a failure ends the dictation, a notice is a banner, and a
    // recognition lost with nothing to take over ends the dictation through its finish.
    state->engine->failure_callback->replace(std::make_shared<std::function<void(const std::string&)>>(
        [this](const std::string& m) { fail_dictation(state, m); }));
    state->engine->notice_callback->replace(std::make_shared<std::function<void(const std::string&)>>(
        [this](const std::string& m) { set_status_banner(*state, std::string(kTakeOverPrefix) + m); }));
    state->engine->recognition_lost_callback->replace(
        std::make_shared<std::function<void(const std::string&)>>([this](const std::string&) { finish(); }));
    EXPECT_TRUE(write_credential(*state->platform.credentials, kVolcSpeechKey, "key"));
    EXPECT_TRUE(write_credential(*state->platform.credentials, "deepseek_api_key", "k"));
    refresh_recognition_settings(*state);
    state->inner.lock()->preferences.enable_fast_bypass_for_short_phrases = false;
  }
  ~RecognitionLost() override {
    state->dictation_services.replace(std::make_shared<const DictationServices>());
    cancel_active_dictation(state);
    vl::volc::stop_capture(*state->engine->volc->live_state);
    std::this_thread::sleep_for(5ms);
    pool.join();
    work.reset();
    io.stop();
    io_thread.join();
  }

  void record_phase(const DictationPhase& p) {
    state->inner.lock()->phase = p;
    std::lock_guard lock(mutex);
    phases.push_back(p);
  }

  FinishEnv env() {
    FinishEnv e;
    e.blocking = pool.get_executor();
    e.tail_wait = 0ms;
    e.learn_first_delay = e.learn_second_delay = 1ms;
    e.transcript = make_transcript_services(state, pool.get_executor(), {});
    e.transcript.prewarm_streaming = nullptr;  // it would reach for the real service's host
    e.polish_request = [this](const vl::polish::CompletionRequest& r, const vl::polish::FragmentObserver&,
                              std::stop_token) -> std::expected<vl::polish::Completion, std::string> {
      std::lock_guard lock(mutex);
      polished.push_back(r.user_message);
      return vl::polish::Completion{"今天天。", 1};
    };
    e.desktop.set_phase = [this](AppState&, DictationPhase p) { record_phase(p); };
    e.desktop.has_input_target = [] { return true; };
    e.desktop.paste_final_text = [this](const std::string& t, const vl::polish::SessionContext&) {
      std::lock_guard lock(mutex);
      pasted.push_back(t);
      return true;
    };
    e.desktop.screen_locked = [lock = fakes.session_lock] { return lock->locked(); };
    e.desktop.write_clipboard = [this](const std::string& t) {
      std::lock_guard lock(mutex);
      on_clipboard.push_back(t);
      return true;
    };
    return e;
  }

  // The finish on the runtime, as the program spawns it.
  void finish() {
    auto e = env();  // named: see blocking_job.hpp on temporaries passed to coroutines
    boost::asio::co_spawn(io, finish_dictation(state, std::move(e)), [this](std::exception_ptr) { ++finishes; });
  }

  // Voiced speech into the running dictation, `seconds` of it at the capture rate.
  void speak(double seconds) {
    const vl::engine::MicBufferContext context{state->engine->recording, [] { return false; }, state->engine->volc};
    const std::vector<float> buffer(480, 0.3f);
    const int buffers = static_cast<int>(seconds * 100);  // 10 ms each at 48 kHz
    for (int i = 0; i < buffers && state->is_recording->load(); ++i) {
      vl::engine::process_mic_buffer(context, buffer);
      std::this_thread::sleep_for(10ms);
    }
  }

  std::string banner() { return state->inner.lock()->status_banner; }
  std::vector<DictationPhase> seen_phases() {
    std::lock_guard lock(mutex);
    return phases;
  }
};

TEST_F(RecognitionLost, WithNoModelTheDictationEndsWithTheCauseOrSaysWhatWasLost) {
  const auto partial =
      MockWsAction::binary(vl::test::server_result_frame(vl::test::result_json("今天天"), 1), 100ms);
  struct Case {
    const char* name;
    MockWsScript script;
    bool user_stops;  // else the failure itself ends the dictation
    std::string error;         // the error phase's text; "" when something is delivered
    std::string loss_banner;   // the banner beside a delivery
  };
  MockWsScript never_reads;
  never_reads.on_open = {MockWsAction::of(MockWsAction::Kind::deaf)};
  MockWsScript closes_and_stays;
  closes_and_stays.on_open = {MockWsAction::of(MockWsAction::Kind::close_and_stay, 300ms)};
  MockWsScript stalls_the_upgrade;
  stalls_the_upgrade.upgrade = MockWsScript::Upgrade::stall;
  MockWsScript partial_then_close;
  partial_then_close.on_open = {partial, MockWsAction::of(MockWsAction::Kind::close_and_stay, 300ms)};
  MockWsScript partial_then_silent;
  partial_then_silent.on_open = {partial};
  MockWsScript closes_in_the_final_wait;
  closes_in_the_final_wait.on_last_audio = {MockWsAction::of(MockWsAction::Kind::close_and_stay)};
  MockWsScript partial_then_close_in_the_final_wait;
  partial_then_close_in_the_final_wait.on_open = {partial};
  partial_then_close_in_the_final_wait.on_last_audio = {MockWsAction::of(MockWsAction::Kind::close_and_stay)};
  const Case cases[] = {
      {"never reads", never_reads, false, "云端语音识别失败：连接中断：服务端长时间无响应", ""},
      {"sends Close and stays open", closes_and_stays, false, "云端语音识别失败：连接中断：服务端提前关闭了连接", ""},
      {"never answers the upgrade", stalls_the_upgrade, false, "云端语音识别失败：连接超时", ""},
      {"silent until the user stops", MockWsScript{}, true, "云端语音识别失败：服务端未返回最终识别结果", ""},
      // A session that fails while the finish waits for its final result keeps its reason.
      {"Close while the finish waits", closes_in_the_final_wait, true,
       "云端语音识别失败：连接中断：服务端提前关闭了连接", ""},
      {"Close after a partial result", partial_then_close, false, "",
       "⚠️ 云端语音识别中途中断（连接中断：服务端提前关闭了连接），只送出了中断前识别出的文字，之后说的话未被识别"},
      // A final result that never comes leaves the latest partial one as the result.
      {"silent after a partial result", partial_then_silent, true, "", ""},
      // The same after a partial result: it goes out, with the reason for what was lost.
      {"Close after a partial result while the finish waits", partial_then_close_in_the_final_wait, true, "",
       "⚠️ 云端语音识别中途中断（连接中断：服务端提前关闭了连接），只送出了中断前识别出的文字，之后说的话未被识别"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ws.enqueue(c.script);
    const int finished_before = finishes.load();
    {
      std::lock_guard lock(mutex);
      phases.clear();
      polished.clear();
      pasted.clear();
    }
    set_status_banner(*state, "");
    start_dictation(state, false);
    ASSERT_TRUE(state->is_recording->load());
    speak(c.user_stops ? 0.6 : 3.0);
    if (c.user_stops) {
      ASSERT_TRUE(state->is_recording->load()) << "the service has not failed by itself";
      finish();
    }
    for (int i = 0; i < 1000 && finishes.load() == finished_before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(finishes.load(), finished_before) << "the dictation ended";
    EXPECT_FALSE(state->is_recording->load());
    EXPECT_FALSE(banner().starts_with(kTakeOverPrefix)) << banner();
    const DictationPhase last = seen_phases().back();
    if (!c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<PhaseError>(last));
      EXPECT_EQ(std::get<PhaseError>(last).message, c.error);
      EXPECT_EQ(banner(), "") << "the error phase alone says it";
      EXPECT_TRUE(pasted.empty());
      EXPECT_TRUE(state->inner.lock()->history.empty());
    } else {
      ASSERT_EQ(polished.size(), 1u);
      EXPECT_NE(polished[0].find("今天天"), std::string::npos) << "the partial text is polished";
      EXPECT_EQ(pasted, std::vector<std::string>{"今天天。"});
      EXPECT_EQ(banner(), c.loss_banner);
    }
  }
}

// The screen locks while the user speaks: the recording ends there as at the stop key, no
// more sound goes to the service, and what it recognised goes to the clipboard and the
// history, not into the locker.
TEST_F(RecognitionLost, ALockDuringTheRecordingEndsItAndKeepsTheTextForTheUnlock) {
  MockWsScript partial_then_silent;
  partial_then_silent.on_open = {
      MockWsAction::binary(vl::test::server_result_frame(vl::test::result_json("今天天"), 1), 100ms)};
  ws.enqueue(partial_then_silent);
  set_status_banner(*state, "");
  start_dictation(state, false);
  ASSERT_TRUE(state->is_recording->load());
  speak(0.6);
  ASSERT_TRUE(state->is_recording->load());
  fakes.session_lock->set_locked(true);
  for (int i = 0; i < 500 && state->is_recording->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(state->is_recording->load()) << "the recording ended";
  for (int i = 0; i < 1000 && finishes.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(finishes.load(), 1) << "the dictation ended through its finish";

  ASSERT_EQ(ws.connections().size(), 1u);
  const auto frames = ws.connections()[0].frames.size();
  auto kept = [this] {
    std::lock_guard lock(state->engine->recording->mutex);
    return state->engine->recording->state.take_samples.size() + state->engine->recording->state.fallback_samples.size();
  };
  const auto kept_at_the_end = kept();
  const vl::engine::MicBufferContext context{state->engine->recording, [] { return false; }, state->engine->volc};
  for (int i = 0; i < 30; ++i) vl::engine::process_mic_buffer(context, std::vector<float>(480, 0.3f));  // the room
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ws.connections()[0].frames.size(), frames) << "no sound goes to the service after the lock";
  EXPECT_TRUE(ws.wait_for([](const auto& c) { return c[0].ended; })) << "the session ended";
  EXPECT_EQ(kept(), kept_at_the_end) << "the room is not recorded";

  ASSERT_EQ(polished.size(), 1u);
  EXPECT_NE(polished[0].find("今天天"), std::string::npos) << "the recognised text is kept";
  EXPECT_TRUE(pasted.empty()) << "nothing goes into the locker";
  EXPECT_EQ(on_clipboard, std::vector<std::string>{"今天天。"});
  ASSERT_EQ(state->inner.lock()->history.size(), 1u);
  EXPECT_EQ(state->inner.lock()->history[0].polished_text, "今天天。");
  EXPECT_EQ(banner(), kScreenLockedBanner);
  EXPECT_TRUE(std::holds_alternative<PhaseSavedToClipboard>(seen_phases().back()));
  fakes.session_lock->set_locked(false);
}

}  // namespace
