#include "core/state/dictation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>
#include <thread>

#include "audio/dsp/resample.hpp"
#include "audio/engine/mic_buffer.hpp"
#include "audio/volc_asr/volc_frame.hpp"
#include "audio/volc_asr/volc_request.hpp"
#include "audio/volc_asr/volc_session.hpp"
#include "common/text_util.hpp"
#include "core/state/credentials.hpp"
#include "core/state/finish.hpp"
#include "core/state/finish_services.hpp"
#include "core/state/hot_words.hpp"
#include "core/state/live_typing.hpp"
#include "core/state/recognition_settings.hpp"
#include "support/fake_platform.hpp"
#include "support/mock_ws_server.hpp"
#include "support/counting_grabs_bell.hpp"
#include "system/hotkey/hook_state.hpp"
#include "system/hotkey/win_hook.hpp"
#include "system/injector/injector_state.hpp"
#include "finish_fixture.hpp"
#include "test_util.hpp"


namespace {

using namespace vl::state;
using namespace std::chrono_literals;
using vl::DictationMode;

// A gate the test opens: a service call blocks on it, so the test can act while a start is
// on its way.
struct Gate {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
};

struct DictationFixture : ::testing::Test {
  vl::test::TempDir dir;
  vl::test::FakePlatform fakes = vl::test::make_fake_platform_parts(dir.path);
  vl::test::MockWsServer ws;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  std::thread io_thread{[this] { io.run(); }};
  AppStatePtr state = AppState::create(fakes.platform());

  std::mutex mutex;
  std::vector<DictationPhase> phases;
  std::vector<std::size_t> erased;
  int context_threads = 0;
  std::atomic<int> running_context_threads{0};
  ForegroundApp foreground{"gedit", "gedit", "notes.txt - gedit"};
  FocusedSelectionRead selection{"", "before the caret", true};
  std::string clipboard;
  std::atomic<Gate*> clipboard_gate{nullptr};  // the next clipboard read takes it and waits on it

  DictationFixture() { install_services(); }
  ~DictationFixture() override {
    // Context threads reach the fixture through the services: let them end first.
    for (int i = 0; i < 1000 && running_context_threads.load() > 0; ++i) std::this_thread::sleep_for(2ms);
    state->dictation_services.replace(std::make_shared<const DictationServices>());
    // The feed's senders ring their channel on the runtime: let go of them while it runs.
    cancel_active_dictation(state);
    vl::volc::stop_capture(*state->engine->volc->live_state);
    std::this_thread::sleep_for(5ms);
    work.reset();
    io.stop();
    io_thread.join();
  }

  void install_services(std::function<void(DictationServices&)> tweak = {}) {
    auto s = std::make_shared<DictationServices>();
    s->tasks = io.get_executor();
    s->volc_options.hosts = {"127.0.0.1:" + std::to_string(ws.port()), "127.0.0.1:" + std::to_string(ws.port()), false};
    s->foreground_app_info = [this] { return foreground; };
    s->read_focused_selection = [this] { return selection; };
    s->read_clipboard_text = [this] {
      if (Gate* gate = clipboard_gate.exchange(nullptr)) {
        gate->entered.set_value();
        gate->released.wait();
      }
      return clipboard;
    };
    s->erase_chars = [this](std::size_t n) { std::lock_guard l(mutex); erased.push_back(n); };
    s->set_dictation_phase = [this](const DictationPhase& p) {
      state->inner.lock()->phase = p;
      std::lock_guard l(mutex);
      phases.push_back(p);
    };
    s->spawn_context_thread = [this](std::function<void()> body) {
      { std::lock_guard l(mutex); ++context_threads; }
      ++running_context_threads;
      std::thread([this, body = std::move(body)] {
        body();
        --running_context_threads;
      }).detach();
      return true;
    };
    if (tweak) tweak(*s);
    state->dictation_services.replace(std::move(s));
  }

  // Through the state's own store (the credential cache in front of the fake).
  void put_key(std::string_view key, std::string_view value) {
    ASSERT_TRUE(write_credential(*state->platform.credentials, key, value));
    refresh_recognition_settings(*state);
  }
  void use_volc_key() { put_key(kVolcSpeechKey, "key"); }
  vl::RecordingState recording() {
    std::lock_guard lock(state->engine->recording->mutex);
    return state->engine->recording->state;
  }
  std::vector<DictationPhase> seen_phases() {
    std::lock_guard l(mutex);
    return phases;
  }
  bool feed_active() {
    std::lock_guard lock(state->engine->volc->live_state->mutex);
    return state->engine->volc->live_state->state.active;
  }
  void set_pre_roll(std::size_t n, uint32_t rate) {
    std::lock_guard lock(state->engine->recording->mutex);
    auto& st = state->engine->recording->state;
    st.sample_rate = rate;
    st.pre_roll.resize(n);
    for (std::size_t i = 0; i < n; ++i) st.pre_roll[i] = static_cast<float>(i % 2000) / 4000.0f;
  }
  vl::engine::MicBufferContext buffer_context() {
    return {state->engine->recording, [] { return false; }, state->engine->volc};
  }
  // The next look at the window in front takes `foreground_gate` and waits on it. Only the
  // start looks there: no context thread runs to take the gate instead.
  std::atomic<Gate*> foreground_gate{nullptr};
  void gate_the_foreground() {
    install_services([this](DictationServices& s) {
      s.foreground_app_info = [this] {
        if (Gate* gate = foreground_gate.exchange(nullptr)) {
          gate->entered.set_value();
          gate->released.wait();
        }
        return foreground;
      };
      s.spawn_context_thread = [](const std::function<void()>&) { return false; };
    });
  }
  // A finish on the fake services: nothing is recognised, the pill's phases are recorded.
  FinishEnv quiet_finish_env(std::chrono::milliseconds tail_wait) {
    FinishEnv env;
    env.blocking = io.get_executor();
    env.tail_wait = tail_wait;
    env.transcript = make_transcript_services(state, io.get_executor(), {});
    env.polish_request = [](const vl::polish::CompletionRequest&, const vl::polish::FragmentObserver&,
                            std::stop_token) -> std::expected<vl::polish::Completion, std::string> {
      return vl::polish::Completion{"x", 1};
    };
    env.desktop.set_phase = [this](AppState& s, DictationPhase p) {
      s.inner.lock()->phase = p;
      std::lock_guard l(mutex);
      phases.push_back(p);
    };
    return env;
  }
};

// The process-wide hook record driven as the keyboard drives it, for one trigger.
struct HookKeys {
  vl::Guarded<vl::hotkey::HotkeyHookState>& record = vl::hotkey::hotkey_hook_state();
  HookKeys(vl::TriggerKey trigger, vl::TriggerBehavior behavior) {
    const auto callback = std::make_shared<std::function<void()>>([] {});
    *record.lock() = {};
    record.lock()->callbacks = {.wake = callback, .start = callback, .finish = callback, .cancel = callback};
    vl::hotkey::set_trigger_config(record, {.trigger_key = trigger, .trigger_behavior = behavior});
  }
  ~HookKeys() { *record.lock() = {}; }
  vl::hotkey::HookWork operator()(std::uint32_t vk, bool press) {
    return vl::hotkey::low_level_keyboard_proc(record, {vk, press, false}, vl::hotkey::HookClock::now());
  }
};

template <class T>
bool is(const DictationPhase& p) {
  return std::holds_alternative<T>(p);
}

std::string pcm_of_frames(const std::vector<std::string>& frames, std::size_t from) {
  std::string pcm;
  for (std::size_t i = from; i < frames.size(); ++i) pcm += vl::volc::gzip_decompress(frames[i].substr(8)).value_or("");
  return pcm;
}

std::string bytes_of(const std::vector<int16_t>& samples) {
  return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
}

TEST(DictationRoute, FirstApplicableRouteWins) {
  struct Case {
    const char* name;
    RecognitionSettings settings;
    bool local;
    DictationRoute route;
  };
  auto with = [](auto f) {
    RecognitionSettings s;
    f(s);
    return s;
  };
  Case cases[] = {
      {"cloud channel with a token", with([](auto& s) { s.use_cloud_channel = true; s.cloud_jwt = "t"; s.volc_speech_key = "k"; }),
       false, DictationRoute::cloud_channel},
      {"cloud token of blanks falls through", with([](auto& s) { s.use_cloud_channel = true; s.cloud_jwt = "  "; s.volc_speech_key = "k"; }),
       false, DictationRoute::volc_streaming},
      {"volc without a key uses the local model", with([](auto&) {}), true, DictationRoute::local},
      {"volc without a key and no local model", with([](auto&) {}), false, DictationRoute::none},
      {"OpenAI with a key", with([](auto& s) { s.asr_provider = vl::AsrProvider::openAIWhisper; s.openai_asr_key = "k"; }),
       false, DictationRoute::openai_upload},
      {"OpenAI on a loopback URL needs no key",
       with([](auto& s) { s.asr_provider = vl::AsrProvider::openAIWhisper; s.openai_asr_base_url = "http://127.0.0.1:8000/v1"; }),
       false, DictationRoute::openai_upload},
      {"OpenAI remote without a key", with([](auto& s) { s.asr_provider = vl::AsrProvider::openAIWhisper; }), true,
       DictationRoute::local},
      {"local model chosen", with([](auto& s) { s.asr_provider = vl::AsrProvider::localSenseVoice; s.volc_speech_key = "k"; }),
       true, DictationRoute::local},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_dictation_route(c.settings, c.local), c.route) << c.name;
}

TEST(DictationInputs, SnippetContextAndDialog) {
  ForegroundApp app{"code", "code", "main.cpp"};
  struct Case {
    const char* name;
    std::string clipboard;
    std::string snippet;
  } cases[] = {
      {"ten letters", "  Kubernetes ", "Kubernetes"}, {"a line feed", "a\nb", ""}, {"one character", "x", ""},
      {"43 characters", std::string(43, 'a'), ""},    {"42 characters", std::string(42, 'a'), std::string(42, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(build_start_inputs(app, c.clipboard, "", {}).clipboard_snippet, c.snippet) << c.name;

  auto inputs = build_start_inputs(app, "", "tail", {"  ", "second"});
  EXPECT_EQ(inputs.context_text, "code main.cpp  tail    second");
  EXPECT_EQ(inputs.dialog_context, (std::vector<std::string>{"tail", "second"}));
  std::string long_text(150, 'a');
  long_text += "尾";
  EXPECT_EQ(vl::lexicon::char_count(sandbox_tail_of(long_text)), 140u);
  EXPECT_TRUE(sandbox_tail_of(long_text).ends_with("尾"));
}

// The whole streaming start against the mock service: the request frame, then the speech
// from just before the trigger, then the live buffers, in that order.
TEST_F(DictationFixture, StreamingStartSendsThePreRollBeforeTheFirstLiveBuffer) {
  use_volc_key();
  set_pre_roll(20000, 48000);
  start_dictation(state, false);

  auto rec = recording();
  EXPECT_TRUE(rec.recording && rec.streaming && !rec.batch_upload);
  EXPECT_EQ(rec.fallback_cap, 4'320'000u);
  EXPECT_EQ(rec.take_samples.size(), 8640u) << "0.18 s of pre-roll at 48 kHz";
  EXPECT_TRUE(rec.pre_roll.empty());
  EXPECT_TRUE(state->is_recording->load());
  EXPECT_TRUE(vl::hotkey::hotkey_hook_state().lock()->dictation_active);
  EXPECT_TRUE(fakes.audio->muted()) << "auto-mute is on by default";
  ASSERT_FALSE(seen_phases().empty());
  EXPECT_TRUE(is<PhaseListening>(seen_phases().front()));

  std::vector<float> live(480 * 30, 0.3f);
  for (std::size_t i = 0; i < live.size(); i += 480) {
    vl::engine::process_mic_buffer(buffer_context(), std::span(live).subspan(i, 480));
  }
  std::string expected = bytes_of(vl::dsp::resample_to_pcm16(rec.take_samples, 48000));
  for (int i = 0; i < 30; ++i) expected += bytes_of(vl::dsp::resample_to_pcm16(std::span(live).first(480), 48000));
  ASSERT_TRUE(ws.wait_for([&](const auto& c) { return !c.empty() && pcm_of_frames(c[0].frames, 1).size() >= 9600; }));
  auto frames = ws.connections()[0].frames;
  EXPECT_EQ(vl::volc::gzip_decompress(frames[0].substr(8)).value_or(""),
            vl::volc::build_volc_request_json(
                rank_hot_words(build_start_inputs(foreground, "", "", {}).context_text, "", *state->lexicon), {}));
  std::string sent = pcm_of_frames(frames, 1);
  EXPECT_EQ(sent, expected.substr(0, sent.size()));

  cancel_active_dictation(state);
  EXPECT_FALSE(fakes.audio->muted());
}

// The recording starts before the slow part of the start (the pill near the caret, the
// clipboard the application in front holds, the ranking): what is said meanwhile is kept,
// and on a streaming route it goes out right behind the pre-roll, once and in order, ahead
// of the buffers that follow the session's opening.
TEST_F(DictationFixture, SpeechDuringASlowStartIsRecordedAndStreamedInOrder) {
  use_volc_key();
  set_pre_roll(20000, 48000);
  Gate gate;
  clipboard_gate = &gate;
  std::thread slow([&] { start_dictation(state, false); });
  gate.entered.get_future().wait();

  auto rec = recording();
  ASSERT_TRUE(rec.recording && rec.streaming) << "recording before the clipboard is read";
  const std::vector<float> pre = rec.fallback_samples;
  EXPECT_EQ(pre.size(), 8640u) << "0.18 s of pre-roll at 48 kHz";
  auto tone = [](float level) { return std::vector<float>(480, level); };
  std::vector<std::vector<float>> buffers;
  for (int i = 0; i < 20; ++i) buffers.push_back(tone(0.1f + 0.01f * i));  // said while the start waits
  for (const auto& b : buffers) vl::engine::process_mic_buffer(buffer_context(), b);
  EXPECT_TRUE(ws.connections().empty()) << "nothing streamed before the session opens";

  gate.release.set_value();
  slow.join();
  for (int i = 0; i < 10; ++i) {  // said after the session opened
    buffers.push_back(tone(0.4f + 0.01f * i));
    vl::engine::process_mic_buffer(buffer_context(), buffers.back());
  }
  std::vector<float> all = pre;
  for (const auto& b : buffers) all.insert(all.end(), b.begin(), b.end());
  // The lead-in is everything recorded before the session opened, converted as one piece.
  std::vector<float> lead = pre;
  for (std::size_t i = 0; i < 20; ++i) lead.insert(lead.end(), buffers[i].begin(), buffers[i].end());
  std::string expected = bytes_of(vl::dsp::resample_to_pcm16(lead, 48000));
  for (std::size_t i = 20; i < buffers.size(); ++i) expected += bytes_of(vl::dsp::resample_to_pcm16(buffers[i], 48000));
  ASSERT_TRUE(ws.wait_for([&](const auto& c) { return !c.empty() && pcm_of_frames(c[0].frames, 1).size() >= expected.size(); }));
  EXPECT_EQ(pcm_of_frames(ws.connections()[0].frames, 1), expected);
  EXPECT_EQ(recording().fallback_samples, all) << "the whole dictation is kept for a switch to local recognition";
  cancel_active_dictation(state);
}

// The runtime as the start hands it work, with a hook: the first time work is handed over
// once `ready` holds, `act` runs first, on the handing thread. The start opens the session
// by handing it to the runtime, so the hook runs exactly when a live buffer could race the
// pre-roll.
struct HookedExecutor {
  boost::asio::io_context::executor_type inner;
  struct Hook {
    std::function<bool()> ready;
    std::function<void()> act;
  };
  std::shared_ptr<Hook> hook;

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return inner.context(); }
  static constexpr auto query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  HookedExecutor require(boost::asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F&& f) const {
    if (hook && hook->act && hook->ready()) std::exchange(hook->act, nullptr)();
    boost::asio::require(inner, boost::asio::execution::blocking.never).execute(std::forward<F>(f));
  }
  bool operator==(const HookedExecutor& other) const noexcept { return inner == other.inner && hook == other.hook; }
  bool operator!=(const HookedExecutor& other) const noexcept { return !(*this == other); }
};

// A buffer captured the moment the feed opens still goes out after the pre-roll.
TEST_F(DictationFixture, ABufferThatArrivesAsTheFeedOpensGoesOutAfterThePreRoll) {
  use_volc_key();
  set_pre_roll(20000, 48000);
  std::vector<float> live(480 * 30, 0.3f);
  auto hook = std::make_shared<HookedExecutor::Hook>();
  hook->ready = [this] { return feed_active(); };
  hook->act = [this, &live] { vl::engine::process_mic_buffer(buffer_context(), std::span(live).first(480)); };
  install_services([&](DictationServices& s) { s.tasks = HookedExecutor{io.get_executor(), hook}; });
  start_dictation(state, false);
  ASSERT_FALSE(hook->act) << "the hook ran while the feed was open";
  auto rec = recording();
  for (std::size_t i = 480; i < live.size(); i += 480) {
    vl::engine::process_mic_buffer(buffer_context(), std::span(live).subspan(i, 480));
  }
  std::string expected = bytes_of(vl::dsp::resample_to_pcm16(std::span(rec.take_samples).first(8640), 48000));
  for (int i = 0; i < 30; ++i) expected += bytes_of(vl::dsp::resample_to_pcm16(std::span(live).first(480), 48000));
  ASSERT_TRUE(ws.wait_for([&](const auto& c) { return !c.empty() && pcm_of_frames(c[0].frames, 1).size() >= 9600; }));
  std::string sent = pcm_of_frames(ws.connections()[0].frames, 1);
  EXPECT_EQ(sent, expected.substr(0, sent.size())) << "the pre-roll first, then the live buffers in order";
  cancel_active_dictation(state);
}

TEST_F(DictationFixture, StartFailuresShowTheirMessageAndUndoTheStart) {
  struct Case {
    const char* name;
    bool microphone;
    bool key;
    std::string_view message;
  } cases[] = {
      {"no microphone", false, true, "未检测到可用麦克风，请在系统「声音设置 → 输入」中选择并启用麦克风"},
      {"no key and no local model", true, false, kNoRouteMessage},
  };
  for (const auto& c : cases) {
    fakes.audio->set_has_capture(c.microphone);
    put_key(kVolcSpeechKey, c.key ? "k" : "");
    state->inner.lock()->status_banner = "✅ 上一条横幅";
    start_dictation(state, false);
    auto last = seen_phases().back();
    ASSERT_TRUE(is<PhaseError>(last)) << c.name;
    EXPECT_EQ(std::get<PhaseError>(last).message, c.message) << c.name;
    EXPECT_EQ(state->inner.lock()->status_banner, "✅ 上一条横幅") << c.name << ": the error phase alone says it";
    EXPECT_FALSE(state->is_recording->load()) << c.name;
    EXPECT_FALSE(recording().recording) << c.name;
    EXPECT_FALSE(fakes.audio->muted()) << c.name << ": the failure unmutes at once";
    EXPECT_FALSE(vl::hotkey::hotkey_hook_state().lock()->dictation_active) << c.name;
  }
}

// The microphone's last report lags a sound server that has just restarted: a start that
// finds none asks the server once more, and starts when the microphone is back.
TEST_F(DictationFixture, AStartThatFindsNoMicrophoneLooksAgain) {
  struct Case {
    const char* name;
    bool back_on_the_server;
    bool starts;
  } cases[] = {
      {"back but not yet reported", true, true},
      {"really gone", false, false},
  };
  use_volc_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.back_on_the_server) fakes.audio->set_capture_back_unreported();
    else fakes.audio->set_has_capture(false);
    const int rechecks = fakes.audio->rechecks();
    start_dictation(state, false);
    EXPECT_EQ(fakes.audio->rechecks(), rechecks + 1);
    EXPECT_EQ(state->is_recording->load(), c.starts);
    EXPECT_EQ(recording().recording, c.starts);
    auto last = seen_phases().back();
    if (c.starts) {
      EXPECT_TRUE(is<PhaseListening>(last));
    } else {
      ASSERT_TRUE(is<PhaseError>(last));
      EXPECT_EQ(std::get<PhaseError>(last).message, kNoMicrophoneMessage);
    }
    cancel_active_dictation(state);
  }
}

TEST_F(DictationFixture, AStartWhileRecordingOrFinishingChangesNothingButTheHookMirror) {
  vl::test::CountingGrabsBell bell;
  state->is_recording->store(true);
  start_dictation(state, false);
  EXPECT_TRUE(vl::hotkey::hotkey_hook_state().lock()->dictation_active);
  EXPECT_TRUE(seen_phases().empty());
  EXPECT_EQ(bell.rings(), 1) << "the sleeping hook is told to take Esc";

  state->is_recording->store(false);
  state->is_finishing->store(true);
  auto before = vl::hotkey::hotkey_hook_state().lock()->press_generation;
  start_dictation(state, false);
  auto hook = vl::hotkey::hotkey_hook_state().copy();
  EXPECT_FALSE(hook.dictation_active);
  EXPECT_EQ(hook.press_generation, before + 1);
  EXPECT_TRUE(seen_phases().empty());
  EXPECT_EQ(bell.rings(), 2);
}

// A finish (or a start refused while one runs) begins on another thread while the trigger
// press that caused it may still be down. The hook's own view of that key must stay: its
// release still ends the press, so the next tap starts the next dictation, and a held
// combination still counts as holding the keyboard.
TEST_F(DictationFixture, TheTriggerPressOutlivesTheFinishItCaused) {
  using vl::hotkey::HookWork;
  auto& record = vl::hotkey::hotkey_hook_state();
  const auto key = [&](std::uint32_t vk, bool press) {
    return vl::hotkey::low_level_keyboard_proc(record, {vk, press, false}, vl::hotkey::HookClock::now());
  };
  const auto callback = std::make_shared<std::function<void()>>([] {});
  const auto reset = [&](vl::TriggerKey trigger, vl::TriggerBehavior behavior) {
    *record.lock() = {};
    record.lock()->callbacks = {.wake = callback, .start = callback, .finish = callback, .cancel = callback};
    vl::hotkey::set_trigger_config(record, {.trigger_key = trigger, .trigger_behavior = behavior});
  };
  constexpr std::uint32_t kRightAlt = 0xA5, kCtrl = 0xA2, kSpace = 0x20;

  // Right Alt tapped to toggle, three dictations; each finish begins before its key is let go.
  reset(vl::TriggerKey::rightAlt, vl::TriggerBehavior::tapToggle);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("dictation " + std::to_string(round));
    key(kRightAlt, true);
    EXPECT_TRUE(key(kRightAlt, false).start);
    EXPECT_TRUE(key(kRightAlt, true).finish);
    release_hook_dictation();
    const HookWork release = key(kRightAlt, false);
    EXPECT_FALSE(release.start || release.finish);
  }

  // Ctrl+Space held to talk while the previous finish still runs: the start is refused, the
  // keyboard stays the grab's until the release, and the release finishes nothing.
  reset(vl::TriggerKey::ctrlSpace, vl::TriggerBehavior::holdToTalk);
  state->is_finishing->store(true);
  key(kCtrl, true);
  EXPECT_TRUE(key(kSpace, true).start);
  start_dictation(state, false);
  EXPECT_TRUE(vl::hotkey::keyboard_held_by_trigger(*record.lock()));
  const HookWork release = key(kSpace, false);
  EXPECT_FALSE(release.finish);
  key(kCtrl, false);
  EXPECT_FALSE(vl::hotkey::keyboard_held_by_trigger(*record.lock()));
  state->is_finishing->store(false);
  *record.lock() = {};
}

// The hook sleeps until a key or its bell: a start from the window must wake it to take
// Esc, and the end of the dictation to give Esc back.
TEST_F(DictationFixture, StartAndCancelWakeTheHookForItsEscGrab) {
  use_volc_key();
  vl::test::CountingGrabsBell bell;
  start_dictation(state, false);
  ASSERT_TRUE(state->is_recording->load());
  const int at_start = bell.rings();
  EXPECT_GE(at_start, 1);
  cancel_active_dictation(state);
  EXPECT_FALSE(vl::hotkey::hotkey_hook_state().lock()->dictation_active);
  EXPECT_GT(bell.rings(), at_start);
}

TEST_F(DictationFixture, OwnWindowAndSandboxStartsRunNoContextThread) {
  use_volc_key();
  struct Case {
    const char* name;
    bool sandbox;
    std::string exe;
  } cases[] = {{"sandbox command", true, "gedit"}, {"own main window", false, "Vocalith"}};
  for (const auto& c : cases) {
    foreground.exe_name = c.exe;
    state->inner.lock()->sandbox_text = "早上好";
    start_dictation(state, c.sandbox);
    {
      auto inner = state->inner.lock();
      EXPECT_TRUE(inner->sandbox_dictation) << c.name;
      EXPECT_EQ(inner->sandbox_base_text, "早上好") << c.name;
    }
    cancel_active_dictation(state);
  }
  EXPECT_EQ(context_threads, 0);
}

// Started minimised with no other window, the window manager still names the program's
// hidden main window as active: that is nothing in front, not a dictation into the sandbox.
TEST_F(DictationFixture, AHiddenOwnWindowIsNothingInFront) {
  use_volc_key();
  foreground = {"vocalith", "vocalith", "Vocalith", "vocalith Vocalith", /*nothing_in_front=*/true};
  selection = {};
  state->inner.lock()->sandbox_text = "早上好";
  start_dictation(state, false);
  for (int i = 0; i < 500 && running_context_threads.load() > 0; ++i) std::this_thread::sleep_for(2ms);
  {
    auto inner = state->inner.lock();
    EXPECT_FALSE(inner->sandbox_dictation);
    EXPECT_FALSE(inner->context.has_target);
  }
  EXPECT_EQ(context_threads, 1);
  cancel_active_dictation(state);
  EXPECT_EQ(state->inner.lock()->sandbox_text, "早上好");
}

TEST_F(DictationFixture, ContextThreadStoresTheSelectionAndSwitchesToRewrite) {
  use_volc_key();
  state->inner.lock()->preferences.enable_live_inline_typing = true;
  selection.selected_text = "make this formal";
  start_dictation(state, false);
  ASSERT_TRUE(ws.wait_for([](const auto& c) { return !c.empty(); }));
  for (int i = 0; i < 500 && state->inner.lock()->dictation_mode != DictationMode::rewriteSelection; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  auto inner = state->inner.lock();
  EXPECT_EQ(inner->dictation_mode, DictationMode::rewriteSelection);
  EXPECT_EQ(inner->context.selected_text, "make this formal");
  EXPECT_EQ(inner->context.element_text, "before the caret");
  ASSERT_TRUE(inner->live_typing);
  EXPECT_EQ(inner->live_typing->record.lock()->context.selected_text, "make this formal");
}

// While a grabbed trigger (F2) is down, X has taken the focus from the window in front and
// its selection cannot be found: the context read waits for the key to be let go. After the
// grab it looks again only while the application names no focused element yet; every other
// answer is final, and a look that cannot be answered would only hold the finish back.
TEST_F(DictationFixture, AfterTheGrabbedTriggerTheWindowIsLookedAtAgainOnlyWhileItNamesNoElement) {
  const FocusedSelectionRead no_active_window{"", "", false, "no window of the application is active", true};
  const FocusedSelectionRead nothing_focused{"", "", false, "nothing in the active window has the focus", true};
  const FocusedSelectionRead selected{"make this formal", "", true};
  struct Case {
    const char* name;
    std::vector<FocusedSelectionRead> answers;  // one a look; the last one stays
    int reads;
    const char* selected;
  };
  const Case cases[] = {
      {"the window shows the selection at the second look", {no_active_window, selected}, 2, "make this formal"},
      {"then a text element without a selection",
       {no_active_window, nothing_focused, {"", "before", true, "the focused element has no selection"}}, 3, ""},
      {"an application off the accessibility bus", {{"", "", false, "the application is not on the accessibility bus"}}, 1, ""},
      {"a text element without a selection", {{"", "before", true, "the focused element has no selection"}}, 1, ""},
      {"a selection of white space", {{"", "", true, "the focused element's selection is empty or white space"}}, 1, ""},
      {"a selection in an element that takes no text", {{"make this formal", "", false}}, 1, "make this formal"},
      {"an application that did not answer", {{"", "", false, "process 42 did not answer"}}, 1, ""},
  };
  use_volc_key();
  const auto hook_before = vl::hotkey::hotkey_hook_state().copy();
  std::atomic<int> reads{0};
  std::atomic<bool> read_under_the_grab{false};
  const Case* current = nullptr;
  install_services([&](DictationServices& s) {
    s.read_focused_selection = [&] {
      read_under_the_grab = read_under_the_grab || vl::hotkey::keyboard_held_by_trigger(vl::hotkey::hotkey_hook_state().copy());
      const auto& answers = current->answers;
      return answers[std::min<std::size_t>(reads++, answers.size() - 1)];
    };
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    reads = 0;
    {
      auto hook = vl::hotkey::hotkey_hook_state().lock();
      hook->trigger_key = vl::TriggerKey::f2;
      hook->trigger_held = true;  // pressed: its press started the dictation
    }
    const std::size_t sessions = ws.connections().size();
    start_dictation(state, false);
    ASSERT_TRUE(ws.wait_for([&](const auto& conns) { return conns.size() > sessions; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reads, 0) << "read while the trigger's grab holds the keyboard";
    vl::hotkey::low_level_keyboard_proc(vl::hotkey::hotkey_hook_state(), {0x71, false, false},
                                        vl::hotkey::HookClock::now());  // let go
    for (int i = 0; i < 1000 && running_context_threads.load() > 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(state->inner.lock()->context.selected_text, c.selected);
    EXPECT_EQ(state->inner.lock()->dictation_mode == DictationMode::rewriteSelection, *c.selected != '\0');
    cancel_active_dictation(state);
    *vl::hotkey::hotkey_hook_state().lock() = hook_before;
  }
  EXPECT_FALSE(read_under_the_grab);
}

TEST_F(DictationFixture, ContextCaptureDecidesTheTarget) {
  struct Case {
    const char* name;
    ForegroundApp app;
    bool takes_text;
    bool has_target;
  } cases[] = {
      {"desktop", {"explorer", "explorer.exe", "Program Manager"}, false, false},
      {"desktop with an empty title, upper case file", {"EXPLORER", "EXPLORER.EXE", ""}, false, false},
      {"rename box on the desktop", {"explorer", "explorer.exe", "Program Manager"}, true, true},
      {"a file window", {"explorer", "explorer.exe", "Downloads"}, false, true},
      {"title in other letter case", {"explorer", "explorer.exe", "program manager"}, false, true},
      {"an editor", {"gedit", "gedit", "x"}, false, true},
      // No window, or on X11 a gone or hidden one, or the focus on the root or on the
      // window manager's own window: keys go nowhere.
      {"nothing in front", {.nothing_in_front = true}, false, false},
      // The desktop or a dock on X11 takes keys only in a focused field; its names stay.
      {"a desktop window", {"xfdesktop", "xfdesktop", "Desktop", "", true}, false, false},
      {"a field on the desktop", {"xfdesktop", "xfdesktop", "Desktop", "", true}, true, true},
      {"a dock's search box", {"plank", "plank", "", "plank Plank", true}, true, true},
      {"a terminal known by its class", {"python3.11", "python3.11", "~", "terminator Terminator"}, false, true},
  };
  for (const auto& c : cases) {
    foreground = c.app;
    selection = {"", "", c.takes_text};
    state->is_recording->store(true);
    const uint64_t generation = state->dictation_generation->copy();
    capture_session_context(state, generation);
    auto inner = state->inner.lock();
    EXPECT_EQ(inner->context.has_target, c.has_target) << c.name;
    EXPECT_EQ(inner->context.process_name, c.app.process_name) << c.name;
    EXPECT_EQ(inner->context.window_title, c.app.window_title) << c.name;
    EXPECT_EQ(inner->context.window_class, c.app.window_class) << c.name;
  }
  // A late read for an earlier dictation is dropped.
  selection.selected_text = "old";
  const uint64_t earlier = state->dictation_generation->copy() - 1;
  capture_session_context(state, earlier);
  EXPECT_EQ(state->inner.lock()->context.selected_text, "");
  state->is_recording->store(false);
}

TEST_F(DictationFixture, CancelWhileStreamingLeavesNothingBehind) {
  use_volc_key();
  start_dictation(state, false);
  ASSERT_TRUE(ws.wait_for([](const auto& c) { return !c.empty(); }));
  vl::engine::process_mic_buffer(buffer_context(), std::vector<float>(480, 0.3f));
  cancel_active_dictation(state);

  auto rec = recording();
  EXPECT_FALSE(rec.recording || rec.streaming || rec.batch_upload || rec.voice_seen);
  EXPECT_TRUE(rec.take_samples.empty() && rec.fallback_samples.empty());
  EXPECT_EQ(rec.voiced_samples, 480u) << "kept until the next start";
  EXPECT_FALSE(feed_active());
  EXPECT_FALSE(state->is_recording->load());
  EXPECT_FALSE(fakes.audio->muted());
  EXPECT_TRUE(is<PhaseIdle>(seen_phases().back()));
  EXPECT_TRUE(ws.wait_for([](const auto& c) { return c[0].ended; })) << "the session ends once its queue closes";

  auto count = seen_phases().size();
  cancel_active_dictation(state);
  EXPECT_EQ(seen_phases().size(), count) << "a second cancel does nothing";
}

TEST_F(DictationFixture, CancelErasesLiveTypedTextOrRestoresTheSandbox) {
  use_volc_key();
  state->inner.lock()->preferences.enable_live_inline_typing = true;
  start_dictation(state, false);
  state->inner.lock()->live_typing->record.lock()->typed_text = "你好，world 😀!!";  // 12 characters, one an emoji
  cancel_active_dictation(state);
  EXPECT_EQ(erased, (std::vector<std::size_t>{12}));
  EXPECT_FALSE(state->inner.lock()->live_typing);

  state->inner.lock()->sandbox_text = "base";
  start_dictation(state, true);
  state->inner.lock()->sandbox_text = "base and a live preview";
  cancel_active_dictation(state);
  EXPECT_EQ(state->inner.lock()->sandbox_text, "base");
  EXPECT_EQ(erased.size(), 1u) << "nothing is erased for the sandbox";
}

// A cancel while live typing waits for its target to read (a window that takes pings and
// does not answer them) acts at once: the typing gives way, the preview it got is erased, and
// the rest of the partial never comes.
TEST_F(DictationFixture, ACancelDuringALiveTypingsWaitActsAtOnce) {
  use_volc_key();
  state->inner.lock()->preferences.enable_live_inline_typing = true;
  fakes.input->stop_runs_after(2, true);
  start_dictation(state, false);
  std::thread partial([&] { apply_live_transcript(state, "你好世界", true); });
  for (int i = 0; i < 3000 && !fakes.input->waiting(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fakes.input->waiting());
  cancel_active_dictation(state);
  EXPECT_EQ(fakes.input->runs_stopped(), 1);
  partial.join();
  fakes.input->stop_runs_after(std::nullopt);
  EXPECT_EQ(erased, (std::vector<std::size_t>{2}));
  EXPECT_EQ(fakes.input->field(), "你好") << "nothing typed after the cancel (the erase is the test's)";
}

// A grab that activated while live typing's keys were on their way (Esc pressed as a partial
// was typed) took them instead of the window: the cancel erases only what the window got.
TEST_F(DictationFixture, CancelErasesOnlyWhatReachedTheWindow) {
  struct Case {
    const char* name;
    std::vector<int> taken;  // what each key the hook's grab took would have done to the text
    std::size_t erased;
  };
  const Case cases[] = {
      {"nothing taken", {}, 8},
      {"the last three characters taken", {1, 1, 1}, 5},
      {"a correction's backspace taken: one more character stands", {-1, 1}, 8},
      {"more taken than the record holds: nothing to erase", {1, 1, 1, 1, 1, 1, 1, 1, 1}, 0},
  };
  use_volc_key();
  state->inner.lock()->preferences.enable_live_inline_typing = true;
  for (const auto& c : cases) {
    erased.clear();
    start_dictation(state, false);
    state->inner.lock()->live_typing->record.lock()->typed_text = "你好，world";
    for (int effect : c.taken)
      vl::hotkey::low_level_keyboard_proc(vl::hotkey::hotkey_hook_state(), {'A', true, true, effect},
                                          vl::hotkey::HookClock::now());
    cancel_active_dictation(state);
    const auto expected = c.erased ? std::vector<std::size_t>{c.erased} : std::vector<std::size_t>{};
    EXPECT_EQ(erased, expected) << c.name;
  }
}

TEST_F(DictationFixture, CancelOnTheUploadRouteDropsTheRecording) {
  state->inner.lock()->preferences.asr_provider = vl::AsrProvider::openAIWhisper;
  put_key(kOpenaiAsrKey, "k");
  start_dictation(state, false);
  ASSERT_TRUE(recording().batch_upload);
  vl::engine::process_mic_buffer(buffer_context(), std::vector<float>(480, 0.3f));
  EXPECT_EQ(recording().fallback_samples.size(), 480u);
  cancel_active_dictation(state);
  EXPECT_TRUE(recording().fallback_samples.empty());
  EXPECT_TRUE(ws.connections().empty());
}

// A start still on its way when its dictation is cancelled, and a newer one begins, never
// opens a session, never keeps the microphone recording and never writes into the newer one.
TEST_F(DictationFixture, AStartOnItsWayNeverActsOnANewerDictation) {
  use_volc_key();
  Gate gate;
  clipboard_gate = &gate;
  std::thread slow([&] { start_dictation(state, false); });
  gate.entered.get_future().wait();

  cancel_active_dictation(state);  // before the session opened
  foreground = {"newer", "newer", "newer window"};
  start_dictation(state, false);    // the newer dictation
  ASSERT_TRUE(ws.wait_for([](const auto& c) { return c.size() == 1; }));
  auto newer_started = recording().started_at;

  gate.release.set_value();
  slow.join();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ws.connections().size(), 1u) << "the old start opened no session";
  EXPECT_TRUE(feed_active()) << "and did not end the newer one's";
  auto rec = recording();
  EXPECT_TRUE(rec.recording);
  EXPECT_EQ(rec.started_at, newer_started);
  EXPECT_EQ(state->inner.lock()->context.process_name, "newer");

  cancel_active_dictation(state);
  // Cancelled alone (no newer start): the late start must not bring recording back.
  Gate second;
  clipboard_gate = &second;
  std::thread late([&] { start_dictation(state, false); });
  second.entered.get_future().wait();
  cancel_active_dictation(state);
  second.release.set_value();
  late.join();
  EXPECT_FALSE(recording().recording);
  EXPECT_FALSE(feed_active());
  EXPECT_TRUE(is<PhaseIdle>(seen_phases().back()));
  EXPECT_FALSE(fakes.audio->muted());
}

// Quick taps: the finish of a dictation whose start is still on its way runs to its end
// before that start goes on. The start must then neither begin recording (nobody would see
// or stop it: the microphone stays open) nor show the listening pill, and the finish must
// not take the previous dictation's text for this one's.
TEST_F(DictationFixture, AFinishedDictationsStartOnItsWayLeavesNothingRecording) {
  use_volc_key();
  {
    std::lock_guard lock(state->engine->recording->mutex);
    state->engine->recording->state.live_text = "上一次听写的原文";  // as the previous dictation left it
  }
  Gate gate;
  clipboard_gate = &gate;
  std::thread tap([&] { start_dictation(state, false); });
  gate.entered.get_future().wait();

  std::vector<std::string> polished;
  boost::asio::thread_pool pool(1);
  FinishEnv env;
  env.blocking = pool.get_executor();
  env.tail_wait = 0ms;
  env.transcript = make_transcript_services(state, {}, {});
  env.polish_request = [&](const vl::polish::CompletionRequest& r, const vl::polish::FragmentObserver&,
                           std::stop_token) -> std::expected<vl::polish::Completion, std::string> {
    polished.push_back(r.user_message);
    return vl::polish::Completion{"x", 1};
  };
  env.desktop.set_phase = [this](AppState& s, DictationPhase p) {
    s.inner.lock()->phase = p;
    std::lock_guard l(mutex);
    phases.push_back(p);
  };
  vl::test::run_task(finish_dictation(state, std::move(env)));  // the second tap, to its end
  ASSERT_FALSE(state->is_finishing->load());
  const auto phases_after_finish = seen_phases().size();

  gate.release.set_value();
  tap.join();
  EXPECT_FALSE(recording().recording) << "no recording without a dictation";
  EXPECT_FALSE(feed_active());
  EXPECT_TRUE(ws.connections().empty());
  EXPECT_FALSE(state->is_recording->load());
  EXPECT_EQ(seen_phases().size(), phases_after_finish) << "the pill stays as the finish left it";
  EXPECT_TRUE(is<PhaseIdle>(seen_phases().back()));
  EXPECT_TRUE(polished.empty()) << "the previous dictation's text is not this one's";
  EXPECT_TRUE(state->inner.lock()->history.empty());
  pool.join();
}

// Esc holds the keyboard through its grab until it is released: the preview's backspaces go
// only after that, and only to the window that received the typing.
TEST_F(DictationFixture, CancelErasesThePreviewOnlyAfterEscIsReleasedAndOnlyInItsWindow) {
  use_volc_key();
  state->inner.lock()->preferences.enable_live_inline_typing = true;
  struct Case {
    const char* name;
    std::uint64_t window_in_front;
    std::vector<std::size_t> erased;
  };
  const Case cases[] = {{"the typed window in front", 7, {5}}, {"another window in front", 9, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    erased.clear();
    bool erased_under_the_grab = false;
    install_services([&](DictationServices& s) {
      s.erase_chars = [&](std::size_t n) {
        erased_under_the_grab = vl::hotkey::hotkey_hook_state().lock()->escape_held;
        std::lock_guard l(mutex);
        erased.push_back(n);
      };
    });
    fakes.focus->set({.window = c.window_in_front});
    start_dictation(state, false);
    {
      auto record = state->inner.lock()->live_typing->record.lock();
      record->typed_text = "重要的笔记";
      record->target_window = 7;
    }
    vl::hotkey::hotkey_hook_state().lock()->escape_held = true;  // the cancelling Esc is down
    std::thread esc([&] { cancel_active_dictation(state); });
    vl::hotkey::low_level_keyboard_proc(vl::hotkey::hotkey_hook_state(), {0x1B, false, false},
                                        vl::hotkey::HookClock::now());  // and let go
    esc.join();
    EXPECT_FALSE(erased_under_the_grab);
    std::lock_guard l(mutex);
    EXPECT_EQ(erased, c.erased);
  }
}

// Hold-to-talk let go before its start has begun recording: before the start's thread ran
// at all, or while the start looks at the window in front. Nothing records yet, so the
// release's finish leaves the stop to that start, which then does not begin (it would record
// with nobody to stop it). The stop is used up: the next hold starts.
TEST_F(DictationFixture, AHoldLetGoBeforeItsStartRecordsLeavesNothingRecording) {
  use_volc_key();
  gate_the_foreground();
  constexpr std::uint32_t kRightAlt = 0xA5;
  struct Case {
    const char* name;
    bool start_thread_ran;
  };
  const Case cases[] = {{"before the start's thread ran", false}, {"while the start looks at the foreground", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookKeys key(vl::TriggerKey::rightAlt, vl::TriggerBehavior::holdToTalk);
    {
      std::lock_guard l(mutex);
      phases.clear();
    }
    Gate gate;
    std::thread start;
    ASSERT_TRUE(key(kRightAlt, true).start);
    if (c.start_thread_ran) {
      foreground_gate = &gate;
      start = std::thread([&] { start_dictation(state, false); });
      gate.entered.get_future().wait();
    }
    ASSERT_TRUE(key(kRightAlt, false).finish);
    vl::test::run_task(finish_dictation(state, quiet_finish_env(0ms)));
    if (c.start_thread_ran) {
      gate.release.set_value();
      start.join();
    } else {
      start_dictation(state, false);
    }

    EXPECT_FALSE(state->is_recording->load());
    EXPECT_FALSE(recording().recording);
    EXPECT_FALSE(feed_active()) << "no streaming session";
    const auto shown = seen_phases();
    EXPECT_TRUE(std::none_of(shown.begin(), shown.end(), is<PhaseListening>)) << "no listening pill";
    EXPECT_FALSE(key.record.lock()->dictation_active);
    EXPECT_FALSE(vl::hotkey::wanted_grabs(*key.record.lock()).escape) << "Esc stays the applications'";

    ASSERT_TRUE(key(kRightAlt, true).start);
    start_dictation(state, false);
    EXPECT_TRUE(state->is_recording->load()) << "the next hold starts";
    EXPECT_TRUE(key(kRightAlt, false).finish);
    cancel_active_dictation(state);
  }
}

// Esc right after the trigger, while its start is on its way: before the start's thread ran,
// while it looks at the window in front, or once it has set the recording flag and still
// sets up. Whatever the order of the press, the Esc and the release, the Esc the hook took
// ends that dictation: nothing records or streams, the pill ends idle if it showed at all,
// the hook is idle with Esc and the keyboard free, no stop is left over, and the next press
// starts.
TEST_F(DictationFixture, AnEscRightAfterTheTriggerLeavesNothingRecording) {
  use_volc_key();
  gate_the_foreground();
  constexpr std::uint32_t kF2 = 0x71, kLeftCtrl = 0xA2, kEsc = 0x1B;
  using enum vl::TriggerBehavior;
  struct Keys {
    const char* name;
    vl::TriggerKey trigger;
    vl::TriggerBehavior behavior;
    std::uint32_t vk;
    bool esc_after_release;
  };
  const Keys orders[] = {{"F2 held: press, Esc, release", vl::TriggerKey::f2, holdToTalk, kF2, false},
                         {"F2 tapped: press, Esc, release", vl::TriggerKey::f2, tapToggle, kF2, false},
                         {"F2 tapped: press, release, Esc", vl::TriggerKey::f2, tapToggle, kF2, true},
                         {"left Ctrl tapped: press, release, Esc", vl::TriggerKey::leftCtrl, tapToggle, kLeftCtrl, true}};
  enum class Moment { thread_not_run, looking_at_the_foreground, recording };
  const std::pair<const char*, Moment> moments[] = {{"before the start's thread ran", Moment::thread_not_run},
                                                    {"while the start looks at the foreground", Moment::looking_at_the_foreground},
                                                    {"after the start set the recording flag", Moment::recording}};
  for (const auto& order : orders) {
    for (const auto& [moment_name, moment] : moments) {
      SCOPED_TRACE(std::string(order.name) + ", " + moment_name);
      HookKeys key(order.trigger, order.behavior);
      {
        std::lock_guard l(mutex);
        phases.clear();
      }
      // Whether the trigger handed out a start: F2 does at its press, left Ctrl at its release.
      const auto trigger = [&] {
        const bool at_press = static_cast<bool>(key(order.vk, true).start);
        if (!order.esc_after_release) return at_press;
        const bool at_release = static_cast<bool>(key(order.vk, false).start);
        return at_press || at_release;
      };
      ASSERT_TRUE(trigger());
      Gate gate;
      std::thread start;
      if (moment != Moment::thread_not_run) {
        (moment == Moment::recording ? clipboard_gate : foreground_gate) = &gate;
        start = std::thread([&] { start_dictation(state, false); });
        gate.entered.get_future().wait();
      }
      ASSERT_TRUE(key(kEsc, true).cancel) << "the hook takes the Esc";
      std::thread esc([&] { cancel_active_dictation(state); });
      key(kEsc, false);
      esc.join();
      if (!order.esc_after_release) {
        const auto release = key(order.vk, false);
        EXPECT_FALSE(release.finish || release.start) << "the release after the cancel does nothing";
      }
      if (moment == Moment::thread_not_run) {
        start_dictation(state, false);
      } else {
        gate.release.set_value();
        start.join();
      }

      EXPECT_FALSE(state->is_recording->load());
      EXPECT_FALSE(recording().recording);
      EXPECT_FALSE(feed_active()) << "no streaming session";
      const auto shown = seen_phases();
      EXPECT_TRUE(shown.empty() || is<PhaseIdle>(shown.back())) << "the pill ends hidden";
      const auto hook = key.record.copy();
      EXPECT_FALSE(hook.dictation_active);
      EXPECT_FALSE(vl::hotkey::wanted_grabs(hook).escape) << "Esc reaches the applications again";
      EXPECT_FALSE(vl::hotkey::keyboard_held_by_trigger(hook));

      ASSERT_TRUE(trigger()) << "the next press starts";
      start_dictation(state, false);
      EXPECT_TRUE(state->is_recording->load());
      cancel_active_dictation(state);
      if (!order.esc_after_release) key(order.vk, false);
    }
  }
}

// A hold let go and pressed again before either start ran, then Esc: both starts are on
// their way, one with the release's stop; the Esc stops the other one too.
TEST_F(DictationFixture, AnEscAfterAQuickSecondHoldStopsBothStartsOnTheirWay) {
  use_volc_key();
  constexpr std::uint32_t kF2 = 0x71, kEsc = 0x1B;
  HookKeys key(vl::TriggerKey::f2, vl::TriggerBehavior::holdToTalk);
  ASSERT_TRUE(key(kF2, true).start);
  ASSERT_TRUE(key(kF2, false).finish);
  vl::test::run_task(finish_dictation(state, quiet_finish_env(0ms)));
  ASSERT_TRUE(key(kF2, true).start);
  ASSERT_TRUE(key(kEsc, true).cancel);
  cancel_active_dictation(state);
  key(kEsc, false);
  EXPECT_FALSE(key(kF2, false).finish);
  start_dictation(state, false);
  start_dictation(state, false);
  EXPECT_FALSE(state->is_recording->load());
  EXPECT_FALSE(recording().recording);
  EXPECT_FALSE(key.record.lock()->dictation_active);
  ASSERT_TRUE(key(kF2, true).start);
  start_dictation(state, false);
  EXPECT_TRUE(state->is_recording->load()) << "no stop is left for the next hold";
}

// The page's starts run on threads of their own, which a busy machine may give them late,
// and a page may send two before its stop: a stop or a cancel ends every start sent before
// it, whether that start has not run yet, looks at the window in front, or is second to one
// that already records. Nothing records after it, no listening pill shows, and a start sent
// after it records.
TEST_F(DictationFixture, AStopOrCancelEndsEverySandboxStartSentBeforeIt) {
  state->engine->sense_voice_loaded->store(true);  // the local route: no connection to wait for
  gate_the_foreground();
  enum class First { not_run, looking_at_the_foreground, recording };
  struct Case {
    const char* name;
    int starts;
    First first;
    bool cancel;
  };
  const Case cases[] = {
      {"one not run, stopped", 1, First::not_run, false},
      {"one not run, cancelled", 1, First::not_run, true},
      {"two not run, stopped", 2, First::not_run, false},
      {"two not run, cancelled", 2, First::not_run, true},
      {"two, the first looking at the foreground, stopped", 2, First::looking_at_the_foreground, false},
      {"two, the first looking at the foreground, cancelled", 2, First::looking_at_the_foreground, true},
      {"two, the first recording, stopped", 2, First::recording, false},
      {"two, the first recording, cancelled", 2, First::recording, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::function<void()>> starts;
    for (int i = 0; i < c.starts; ++i) starts.push_back(hand_out_sandbox_start(state));
    Gate gate;
    std::thread first;
    if (c.first == First::looking_at_the_foreground) {
      foreground_gate = &gate;
      first = std::thread(starts.front());
      gate.entered.get_future().wait();
    } else if (c.first == First::recording) {
      starts.front()();
      ASSERT_TRUE(state->is_recording->load());
    }
    {
      std::lock_guard l(mutex);
      phases.clear();
    }
    if (c.cancel) {
      cancel_active_dictation(state);
    } else {
      vl::test::run_task(finish_dictation(state, quiet_finish_env(0ms)));
    }
    if (first.joinable()) {
      gate.release.set_value();
      first.join();
    }
    for (auto& start : starts) start();  // those already run do nothing

    EXPECT_FALSE(state->is_recording->load());
    EXPECT_FALSE(recording().recording) << "the microphone is not recording";
    const auto shown = seen_phases();
    EXPECT_TRUE(std::none_of(shown.begin(), shown.end(), is<PhaseListening>)) << "no listening pill after the stop";

    hand_out_sandbox_start(state)();
    EXPECT_TRUE(state->is_recording->load()) << "a start sent after the stop records";
    cancel_active_dictation(state);
  }
  // One never run leaves nothing behind: a start after it records.
  { auto dropped = hand_out_sandbox_start(state); }
  hand_out_sandbox_start(state)();
  EXPECT_TRUE(state->is_recording->load());
}

// F2 tapped twice in quick succession to stop: the second tap lands in the finish's tail
// wait, while the recording flag is still set. Its refused start must leave the hook as the
// finish left it: no dictation, Esc not taken, and the next tap starts.
TEST_F(DictationFixture, ASecondTapInTheFinishsTailWaitLeavesTheHookIdle) {
  use_volc_key();
  constexpr std::uint32_t kF2 = 0x71;
  HookKeys key(vl::TriggerKey::f2, vl::TriggerBehavior::tapToggle);
  ASSERT_TRUE(key(kF2, true).start);
  start_dictation(state, false);
  key(kF2, false);
  ASSERT_TRUE(state->is_recording->load());

  ASSERT_TRUE(key(kF2, true).finish);
  std::thread finish([&] { vl::test::run_task(finish_dictation(state, quiet_finish_env(300ms))); });
  for (int i = 0; i < 500 && !state->is_finishing->load(); ++i) std::this_thread::sleep_for(1ms);
  key(kF2, false);
  ASSERT_TRUE(state->is_recording->load()) << "still in the tail wait";
  ASSERT_TRUE(key(kF2, true).start);
  start_dictation(state, false);  // refused: the finish runs
  key(kF2, false);
  finish.join();

  auto hook = key.record.copy();
  EXPECT_FALSE(hook.dictation_active);
  EXPECT_FALSE(vl::hotkey::wanted_grabs(hook).escape) << "Esc reaches the applications";
  EXPECT_FALSE(vl::hotkey::keyboard_held_by_trigger(hook));
  const auto next = key(kF2, true);
  EXPECT_TRUE(next.start) << "the next tap starts a dictation";
  EXPECT_FALSE(next.finish);
  key(kF2, false);
}

TEST_F(DictationFixture, AFinishThatBeganStopsAStartOnItsWay) {
  use_volc_key();
  Gate gate;
  clipboard_gate = &gate;
  std::thread slow([&] { start_dictation(state, false); });
  gate.entered.get_future().wait();
  // The recording began before the clipboard read (the finish takes it over); the session
  // is not opened any more.
  EXPECT_TRUE(recording().recording);
  state->is_finishing->store(true);  // the finish pipeline's entry
  gate.release.set_value();
  slow.join();
  EXPECT_TRUE(ws.connections().empty());
  state->is_finishing->store(false);
  state->is_recording->store(false);
}

}  // namespace
