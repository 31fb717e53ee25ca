// The microphone badge on the session's real PulseAudio server: the default source moved to
// an output's monitor, to a microphone that is then unloaded, and back. Each change reaches
// the pages as a "state-changed" snapshot a moment after the server made it.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/state/app_state.hpp"
#include "platform/linux/platform_linux.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_platform.hpp"
#include "test_util.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string run(const std::string& command) { return vl::test::trimmed(vl::test::shell_output(command)); }

class MicBadge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto platform = fakes.platform();
    platform.audio = vl::platform::make_pulse_audio_devices();
    state = vl::state::AppState::create(std::move(platform));
    *state->app_handle.lock() = handle;
    vl::state::follow_microphone(state, io.get_executor());
    runner = std::thread([this] { io.run(); });
    original = run("pactl get-default-source");
  }
  void TearDown() override {
    if (!original.empty()) run("pactl set-default-source " + original);
    work.reset();
    io.stop();
    runner.join();
  }

  // The last snapshot sent, as far as the microphone goes: -1 before any.
  int last_badge() {
    auto payloads = handle->payloads("state-changed");
    if (payloads.empty()) return -1;
    return vl::json_parse(payloads.back()).value()["micAvailable"].get<bool>() ? 1 : 0;
  }
  // How long the pages wait for `present` after the change, or nothing within 5 s.
  std::optional<std::chrono::milliseconds> shown_after(bool present, Clock::time_point changed) {
    const int want = present ? 1 : 0;
    while (Clock::now() - changed < 5s) {
      if (last_badge() == want) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - changed);
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  void expect_shown(bool present, const char* what) {
    const auto changed = Clock::now();
    auto after = shown_after(present, changed);
    ASSERT_TRUE(after) << what << ": still " << last_badge();
    EXPECT_LT(*after, 2s) << what << ": shown after " << after->count() << " ms";
  }

  vl::test::TempDir dir;
  vl::test::FakePlatform fakes = vl::test::make_fake_platform_parts(dir.path);
  std::shared_ptr<vl::test::FakeAppHandle> handle = std::make_shared<vl::test::FakeAppHandle>();
  std::shared_ptr<vl::state::AppState> state;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  std::thread runner;
  std::string original;
};

TEST_F(MicBadge, FollowsTheDefaultSourceAsTheServerReportsIt) {
  ASSERT_FALSE(original.empty());
  // The first answer may come before anyone follows it: the first snapshot reads it anyway.
  const auto start = Clock::now();
  while (!state->platform.audio->has_default_capture_device() && Clock::now() - start < 5s) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(state->platform.audio->has_default_capture_device());

  run("pactl set-default-source micfeed.monitor");
  expect_shown(false, "default source moved to an output's monitor");
  run("pactl set-default-source " + original);
  expect_shown(true, "default source moved back to the microphone");

  // A microphone of its own that goes away with its module, and a new one that comes.
  const std::string module = run("pactl load-module module-null-sink sink_name=vl_badge_sink");
  ASSERT_FALSE(module.empty());
  run("pactl load-module module-remap-source source_name=vl_badge_mic master=vl_badge_sink.monitor");
  run("pactl set-default-source vl_badge_sink.monitor");
  expect_shown(false, "a monitor chosen");
  run("pactl set-default-source vl_badge_mic");
  expect_shown(true, "a new microphone chosen");
  run("pactl unload-module " + module);  // takes the remapped source with it
  // The server picks another default itself: the badge says what that one is.
  const std::string fallback = run("pactl get-default-source");
  SCOPED_TRACE("the server fell back to " + fallback);
  expect_shown(!fallback.ends_with(".monitor"), "the chosen microphone unloaded");
}

}  // namespace
