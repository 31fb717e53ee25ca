// The PulseAudio backend against the session's server: a virtual microphone "vmic" is the
// default source and the virtual speaker "spk" the default sink.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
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

TEST(PulseAudioDevices, DefaultSourceIsAMicrophoneOnlyWhenItIsNoMonitor) {
  auto audio = make_pulse_audio_devices();
  const std::string original = run("pactl get-default-source");
  ASSERT_FALSE(original.empty());
  EXPECT_TRUE(audio->has_default_capture_device());

  run("pactl set-default-source micfeed.monitor");
  EXPECT_FALSE(audio->has_default_capture_device());
  run(("pactl set-default-source " + original).c_str());
  EXPECT_TRUE(audio->has_default_capture_device());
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
