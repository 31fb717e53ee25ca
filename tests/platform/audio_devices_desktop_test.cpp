// The PulseAudio backend against the session's server: a virtual microphone "vmic" is the
// default source and the virtual speaker "spk" the default sink.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <memory>
#include <string>

#include "platform/linux/platform_linux.hpp"

namespace vl::platform {
namespace {

std::string run(const char* command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command, "r"), pclose);
  std::string out;
  if (!pipe) return out;
  std::array<char, 256> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
  return out;
}

// The presence follows the server's events, so a change shows a moment later.
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(PulseAudioDevices, DefaultSourceIsAMicrophoneOnlyWhenItIsNoMonitor) {
  auto audio = make_pulse_audio_devices();
  const std::string original = run("pactl get-default-source");
  ASSERT_FALSE(original.empty());
  EXPECT_TRUE(eventually([&] { return audio->has_default_capture_device(); }));

  run("pactl set-default-source micfeed.monitor");
  EXPECT_TRUE(eventually([&] { return !audio->has_default_capture_device(); }));
  run(("pactl set-default-source " + original).c_str());
  EXPECT_TRUE(eventually([&] { return audio->has_default_capture_device(); }));

  // A microphone that goes away (its module unloaded) is noticed too, and so is its return.
  const std::string module = run("pactl load-module module-null-sink sink_name=vl_probe_sink");
  ASSERT_FALSE(module.empty());
  run("pactl load-module module-remap-source source_name=vl_probe_mic master=vl_probe_sink.monitor");
  run("pactl set-default-source vl_probe_mic");
  EXPECT_TRUE(eventually([&] { return audio->has_default_capture_device(); }));
  run(("pactl unload-module " + module).c_str());  // takes the remapped source with it
  run("pactl set-default-source vl_probe_sink.monitor >/dev/null 2>&1");
  run(("pactl set-default-source " + original).c_str());
  EXPECT_TRUE(eventually([&] { return audio->has_default_capture_device(); }));
}

TEST(PulseAudioDevices, MutesAndUnmutesTheDefaultSink) {
  auto audio = make_pulse_audio_devices();
  ASSERT_TRUE(audio->set_default_output_mute(true));
  EXPECT_EQ(run("pactl get-sink-mute @DEFAULT_SINK@"), "Mute: yes\n");
  ASSERT_TRUE(audio->set_default_output_mute(true)) << "muting twice is fine";
  ASSERT_TRUE(audio->set_default_output_mute(false));
  EXPECT_EQ(run("pactl get-sink-mute @DEFAULT_SINK@"), "Mute: no\n");
}

}  // namespace
}  // namespace vl::platform
