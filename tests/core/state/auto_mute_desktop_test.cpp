// The mute debt on the session's real PulseAudio sink: a run that mutes the output for a
// dictation and then dies (a crash, before any unmute) leaves the sink muted and the debt
// written down; the next start unmutes it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/state/app_state.hpp"
#include "platform/linux/platform_linux.hpp"

namespace {

TEST(AutoMuteDesktop, ACrashedRunsMuteIsUndoneAtTheNextStart) {
  // One path for this process and the one the death test starts afresh.
  const auto file = std::filesystem::temp_directory_path() / "vl-auto-mute-desktop-test-muted-output.txt";
  std::filesystem::remove(file);
  auto audio = vl::platform::make_pulse_audio_devices();
  auto before = audio->default_output_mute();
  ASSERT_TRUE(before) << "no default sink on the session's server";
  ASSERT_FALSE(before->muted) << "the session's speaker starts unmuted";

  // The run that dies mid-dictation, in a process of its own started afresh: a mute, then
  // an abort before any unmute.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* mute = new vl::state::AutoMuteState(vl::platform::make_pulse_audio_devices(), file);
        mute->auto_mute();
        std::abort();
      },
      "");
  auto left = audio->output_mute(before->sink);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->muted) << "the crash left the sink muted";
  ASSERT_TRUE(std::filesystem::exists(file)) << "and its debt written down";

  vl::state::AutoMuteState next(audio, file);
  next.settle_left_debt();
  auto after = audio->output_mute(before->sink);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->muted) << "the next start unmuted it";
  EXPECT_FALSE(std::filesystem::exists(file));
  if (after->muted) audio->set_output_mute(before->sink, false);  // leave the session as found
}

}  // namespace
