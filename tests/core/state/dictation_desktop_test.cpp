// The dictation engine on the session's real PulseAudio server (inside scripts/with-desktop):
// speech played into the virtual microphone reaches the streaming mock as 16 kHz PCM of the
// right length, the microphone closes 15 to 17 s after its last use, and the output mute
// lands on the session's real sink and comes off the same one. On the local route the same
// speech shows as live text from the real runtime while it is still being spoken.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "audio/sense_voice/reload.hpp"
#include "audio/sense_voice/test_model.hpp"
#include "audio/volc_asr/volc_frame.hpp"
#include "audio/volc_asr/volc_session.hpp"
#include "core/state/credentials.hpp"
#include "core/state/dictation.hpp"
#include "core/state/local_route.hpp"
#include "core/state/recognition_settings.hpp"
#include "platform/linux/platform_linux.hpp"
#include "support/fake_platform.hpp"
#include "support/mock_ws_server.hpp"
#include "test_util.hpp"

namespace {

using namespace vl::state;
using namespace std::chrono_literals;

using vl::test::trimmed;
std::string run(const std::string& command) { return vl::test::shell_output(command); }

// Seconds between the first and the last sample louder than 3 % of full scale.
double voiced_span(const int16_t* samples, std::size_t count, double rate) {
  // Here first == count means no loud sample has been found yet, so a silent recording gives 0
  // rather than a false span.
  std::size_t first = count, last = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // 3 % of 32768 is 983.04. Quiet noise does not count, nor does the silence before and after
    // the speech, so a delay in playback leaves the span unchanged.
    if (std::abs(samples[i]) > 983) {
      if (first == count) first = i;
      last = i;
    }
  }
  // Loud samples from index 1600 to 17600 at 16000 Hz give 1.0 s.
  return first == count ? 0.0 : static_cast<double>(last - first) / rate;
}

// A 16-bit mono WAV as espeak-ng writes it: the samples and the rate.
std::pair<std::vector<int16_t>, uint32_t> read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  uint32_t rate = 0;
  std::memcpy(&rate, bytes.data() + 24, 4);
  auto data = bytes.find("data");
  // The samples start 8 bytes after the start of the "data" tag: 4 for the tag and 4 for the chunk
  // size. That size is not read; the count comes from the file's length, so nothing may follow the
  // samples.
  std::vector<int16_t> samples((bytes.size() - data - 8) / 2);
  std::memcpy(samples.data(), bytes.data() + data + 8, samples.size() * 2);
  return {samples, rate};
}

// Runs the engine with real PulseAudio devices and fakes for the rest of the platform. Member
// order matters: fakes needs dir, and io_thread starts running in its own initialiser, so io and
// the work guard must already exist. Without the guard, run() could return at once for lack of
// work. state comes last, so it is destroyed before the io context its services refer to.
struct DesktopFixture : ::testing::Test {
  vl::test::TempDir dir;
  vl::test::FakePlatform fakes = vl::test::make_fake_platform_parts(dir.path);
  vl::test::MockWsServer ws;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  std::thread io_thread{[this] { io.run(); }};
  AppStatePtr state;

  ~DesktopFixture() override {
    if (state) {
      // The dictation and the capture end while the io thread still runs, so that work they post
      // can be handled; the 5 ms pause gives it time. Only then is the loop stopped and joined,
      // since destroying a thread that is still joinable terminates the program.
      cancel_active_dictation(state);
      vl::volc::stop_capture(*state->engine->volc->live_state);
      std::this_thread::sleep_for(5ms);
    }
    work.reset();
    io.stop();
    io_thread.join();
  }

  void make_state() {
    vl::platform::Platform platform = fakes.platform();
    platform.audio = vl::platform::make_pulse_audio_devices();
    StateOptions options;
    options.mic_stream_hooks = capture_mic_stream_hooks(vl::platform::make_pulse_audio_capture());
    state = AppState::create(platform, std::move(options));
    auto services = std::make_shared<DictationServices>();
    services->tasks = io.get_executor();
    services->volc_options.hosts = {"127.0.0.1:" + std::to_string(ws.port()), "127.0.0.1", false};
    // Reports success without running the body, so no window context is read and the desktop's
    // focus plays no part in the result.
    services->spawn_context_thread = [](std::function<void()>) { return true; };
    state->dictation_services.replace(services);
  }
  // Capture streams of this program (the session's own remapped microphone has one too).
  // This process's capture streams: the real program, started by other tests in the same
  // session, opens streams of the same name.
  int source_outputs() {
    // The closing quote after the process id keeps 12 from matching 123. grep -c prints 0 when
    // nothing matches, so stoi still gets a number.
    return std::stoi(run("pactl list source-outputs | grep -c 'application.process.id = \"" +
                         std::to_string(::getpid()) + "\"'"));
  }
  void wake() {
    if (auto sender = state->engine->mic_wake_tx->copy()) sender->send();
  }
};

TEST_F(DesktopFixture, SpeechIntoTheMicrophoneReachesTheServiceAs16kHzPcmOfTheSpokenLength) {
  const std::string wav = (dir.path / "speech.wav").string();
  ASSERT_EQ(std::system(("espeak-ng -s 150 -w " + wav + " 'one two three four five six seven eight nine ten'").c_str()), 0);
  auto [spoken, spoken_rate] = read_wav(wav);
  const double spoken_span = voiced_span(spoken.data(), spoken.size(), spoken_rate);
  ASSERT_GT(spoken_span, 1.5);

  fakes.credentials->put("Vocalith/volc_speech_api_key", "VocalithUser", "key");
  make_state();
  ASSERT_TRUE(write_credential(*state->platform.credentials, kVolcSpeechKey, "key"));
  refresh_recognition_settings(*state);
  wake();
  for (int i = 0; i < 200 && source_outputs() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(source_outputs(), 1) << "the wake opened the microphone";
  const std::string microphone = trimmed(run("pactl list short sources | grep vmic"));

  start_dictation(state, false);
  ASSERT_TRUE(state->engine->recording->state.streaming);
  // paplay returns once the file has been played. The pause after it lets the last of the audio
  // travel through the microphone to the mock before the cancel ends the session.
  ASSERT_EQ(std::system(("paplay -d micfeed " + wav).c_str()), 0);
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(ws.wait_for([](const auto& c) { return !c.empty() && c[0].frames.size() > 5; }));
  cancel_active_dictation(state);

  std::string pcm;
  auto frames = ws.connections()[0].frames;
  // Frame 0 carries the request, so the audio starts at frame 1. Each frame has 8 bytes ahead of
  // its gzip payload; one that does not decompress adds nothing to the PCM.
  for (std::size_t i = 1; i < frames.size(); ++i) pcm += vl::volc::gzip_decompress(frames[i].substr(8)).value_or("");
  const auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
  const double heard_span = voiced_span(samples, pcm.size() / 2, 16000);
  // The file and the stream can have different rates, so seconds are compared, not sample counts.
  // With 4.0 s spoken, 3.6 to 4.4 s passes.
  EXPECT_NEAR(heard_span, spoken_span, spoken_span * 0.10)
      << fmt::format("spoken {:.3f} s at {} Hz, heard {:.3f} s in {:.3f} s of 16 kHz PCM; microphone: {}", spoken_span,
                     spoken_rate, heard_span, static_cast<double>(pcm.size() / 2) / 16000, microphone);
}

TEST_F(DesktopFixture, SpeechIntoTheMicrophoneShowsLiveTextOnTheLocalRoute) {
  const std::string wav = (dir.path / "speech.wav").string();
  ASSERT_EQ(std::system(("espeak-ng -s 150 -w " + wav + " 'one two three four five six seven eight nine ten'").c_str()), 0);
  vl::test::ScratchDir model{"desktop"};
  ASSERT_TRUE(vl::test::make_test_model(model.path));

  make_state();
  auto engine = state->engine;
  vl::sense_voice::RuntimeLocator locator;
  locator.find_model = [&] { return std::optional(vl::test::model_files(model.path)); };
  locator.find_runtime = [] { return std::optional(vl::test::test_runtime_path()); };
  // The reload has to succeed before the dictation starts, because the start takes the local route
  // only when a local model is ready.
  ASSERT_TRUE(vl::sense_voice::run_reload({engine->sense_voice, engine->sense_voice_loaded, engine->sense_voice_full_fp32},
                                          "en", vl::sense_voice::next_reload_generation(), locator, {}));
  boost::asio::thread_pool pool(2);
  auto services = std::make_shared<DictationServices>(*state->dictation_services.copy());
  bind_local_recognition(*services, state, {io.get_executor(), pool.get_executor()});
  state->dictation_services.replace(services);

  using Clock = std::chrono::steady_clock;
  struct Seen {  // shared with the callback, which the runtime may still hold after the cancel
    std::mutex mutex;
    Clock::time_point spoken_at = Clock::now();
    std::vector<std::pair<double, std::string>> live;  // seconds after the speech began, text
  };
  auto seen = std::make_shared<Seen>();
  engine->live_text_callback->replace(std::make_shared<std::function<void(const std::string&, bool)>>(
      [seen](const std::string& text, bool) {
        std::lock_guard lock(seen->mutex);
        seen->live.emplace_back(std::chrono::duration<double>(Clock::now() - seen->spoken_at).count(), text);
      }));
  state->inner.lock()->preferences.asr_provider = vl::AsrProvider::localSenseVoice;
  wake();
  for (int i = 0; i < 200 && source_outputs() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(source_outputs(), 1);

  start_dictation(state, false);
  ASSERT_TRUE(state->is_recording->load());
  ASSERT_FALSE(state->engine->recording->state.streaming);
  const auto started = Clock::now();
  // The callback may read spoken_at on another thread, so even this single store takes the mutex.
  seen->mutex.lock();
  seen->spoken_at = started;
  seen->mutex.unlock();
  ASSERT_EQ(std::system(("paplay -d micfeed " + wav).c_str()), 0);
  const double played = std::chrono::duration<double>(Clock::now() - started).count();
  std::this_thread::sleep_for(300ms);
  cancel_active_dictation(state);
  // Once the callback is replaced, new lookups no longer find it. The join then waits for the
  // pool's work to end while the model directory still exists.
  engine->live_text_callback->replace(nullptr);
  pool.join();

  std::lock_guard lock(seen->mutex);
  ASSERT_FALSE(seen->live.empty()) << fmt::format("no live text while speaking for {:.2f} s", played);
  // The expected text is not what was spoken: it is what the generated test model yields. This
  // checks that live text arrives, not how well speech is recognised.
  EXPECT_EQ(seen->live.back().second, "hello world 123")
      << fmt::format("speech played for {:.2f} s; first live text after {:.2f} s, {} updates", played,
                     seen->live.front().first, seen->live.size());
}

TEST_F(DesktopFixture, TheMicrophoneClosesFifteenToSeventeenSecondsAfterItsLastUse) {
  make_state();
  wake();
  // No dictation starts here, so the wake is the microphone's last use and the time is counted
  // from it.
  const auto woken = std::chrono::steady_clock::now();
  for (int i = 0; i < 200 && source_outputs() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(source_outputs(), 1);
  while (source_outputs() > 0 && std::chrono::steady_clock::now() - woken < 25s) std::this_thread::sleep_for(100ms);
  // If the loop gave up at 25 s, this value fails the upper bound below. The 100 ms between polls
  // and the pactl call itself delay the reading, and the 0.2 s above 17 leaves room for that.
  const double closed_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - woken).count();
  const std::string closed = fmt::format("closed {:.2f} s after the wake", closed_after);
  EXPECT_GE(closed_after, 15.0) << closed;
  EXPECT_LE(closed_after, 17.2) << closed;
}

TEST_F(DesktopFixture, MuteLandsOnTheRealSinkAndComesOffTheSameOne) {
  const std::string original = trimmed(run("pactl get-default-sink"));
  ASSERT_FALSE(original.empty());
  // load-module prints the new module's index, which the unload at the end needs.
  const std::string module = trimmed(run("pactl load-module module-null-sink sink_name=other_out"));
  auto mute_of = [](const std::string& sink) { return trimmed(run("pactl get-sink-mute " + sink)); };

  {
    AutoMuteState mute(vl::platform::make_pulse_audio_devices());
    mute.auto_mute();
    EXPECT_EQ(mute.muted().copy().sink, original) << "the alias resolved to the sink's own name";
    EXPECT_EQ(mute_of(original), "Mute: yes");
    run("pactl set-default-sink other_out");  // the default moves during the dictation
    // The restore must act on the sink remembered at the mute, not on the current default;
    // otherwise the original sink would stay silent.
    mute.restore_output_mute();
    EXPECT_EQ(mute_of(original), "Mute: no");
    EXPECT_EQ(mute_of("other_out"), "Mute: no");
    run("pactl set-default-sink " + original);

    run("pactl set-sink-mute " + original + " 1");  // the user's own mute
    // The sink is already muted at this point, so the restore has no mute of its own to undo.
    mute.auto_mute();
    mute.restore_output_mute();
    EXPECT_EQ(mute_of(original), "Mute: yes") << "an output the user muted stays muted";
    // The user's mute is cleared again because the sink belongs to the session, which other tests
    // share.
    run("pactl set-sink-mute " + original + " 0");
  }
  run("pactl unload-module " + module);
}

}  // namespace
