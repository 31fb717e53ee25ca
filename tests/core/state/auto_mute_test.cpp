#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/state/app_state.hpp"
#include "support/fake_platform.hpp"
#include "test_util.hpp"

namespace {

using vl::state::AutoMuteState;
using Calls = std::vector<std::pair<std::string, bool>>;

TEST(AutoMute, UnmutesTheSameDeviceAndOnlyWhatItMuted) {
  struct Case {
    const char* name;
    bool user_muted = false;
    bool fail = false;
    bool no_output = false;
    bool default_moves = false;
    Calls calls;
    bool speaker_muted_after = false;
  } cases[] = {
      {"mutes and unmutes the default", false, false, false, false, {{"speaker", true}, {"speaker", false}}, false},
      {"an output the user muted stays muted", true, false, false, false, {}, true},
      {"a refused mute owes nothing", false, true, false, false, {}, false},
      {"no output device", false, false, true, false, {}, false},
      {"the default moved: the muted device is unmuted", false, false, false, true,
       {{"speaker", true}, {"speaker", false}}, false},
  };
  for (const auto& c : cases) {
    auto audio = std::make_shared<vl::test::FakeAudioDevices>();
    if (c.user_muted) audio->set_sink_muted("speaker", true);
    if (c.fail) audio->set_fail_mute(true);
    if (c.no_output) audio->set_default_sink("");
    AutoMuteState mute(audio);
    mute.auto_mute();
    if (c.default_moves) audio->set_default_sink("headset");
    mute.restore_output_mute();
    EXPECT_EQ(audio->sink_calls(), c.calls) << c.name;
    EXPECT_EQ(audio->sink_muted("speaker"), c.speaker_muted_after) << c.name;
    EXPECT_FALSE(mute.muted().copy().muted) << c.name;
    EXPECT_FALSE(audio->sink_muted("headset")) << c.name;
  }
}

TEST(AutoMute, ASecondMuteKeepsTheFirstDebtAndTheDebtIsPaidOnce) {
  auto audio = std::make_shared<vl::test::FakeAudioDevices>();
  {
    AutoMuteState mute(audio);
    mute.auto_mute();
    audio->set_default_sink("headset");
    mute.auto_mute();  // a second start while the first debt stands
    EXPECT_EQ(mute.muted().copy().sink, "speaker");
    EXPECT_FALSE(audio->sink_muted("headset"));
  }  // the last holder lets go: pays the debt
  EXPECT_EQ(audio->sink_calls(), (Calls{{"speaker", true}, {"speaker", false}}));
}

// The debt is written down before the mute and crossed out after the unmute; a run that
// ended without its unmute (killed, crashed) leaves it, and the next start pays it when the
// output is still muted.
TEST(AutoMute, ADebtLeftByAnEndedRunIsPaidAtTheNextStart) {
  vl::test::TempDir dir;
  const auto file = dir.path / "muted-output.txt";
  auto read = [&] {
    std::ifstream in(file);
    std::string sink;
    std::getline(in, sink);
    return sink;
  };
  {
    auto audio = std::make_shared<vl::test::FakeAudioDevices>();
    AutoMuteState mute(audio, file);
    mute.auto_mute();
    EXPECT_EQ(read(), "speaker") << "written before the output is muted";
    mute.restore_output_mute();
    EXPECT_FALSE(std::filesystem::exists(file)) << "crossed out once paid";
  }
  struct Case {
    const char* name;
    bool still_muted;  // the output as the ended run left it, or as the user set it since
    bool gone;         // the output is not there now
    Calls calls;
    bool kept;
  } cases[] = {
      {"still muted: unmuted", true, false, {{"speaker", false}}, false},
      {"unmuted by the user meanwhile: left alone", false, false, {}, false},
      {"not there now: kept for a later start", true, true, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file) << "speaker\n";  // what the ended run wrote before its mute
    auto audio = std::make_shared<vl::test::FakeAudioDevices>();
    if (c.gone) audio->set_default_sink("");
    else audio->set_sink_muted("speaker", c.still_muted);
    AutoMuteState next(audio, file);
    next.settle_left_debt();
    EXPECT_EQ(audio->sink_calls(), c.calls);
    EXPECT_FALSE(audio->sink_muted("speaker"));
    EXPECT_EQ(std::filesystem::exists(file), c.kept);
  }
}

}  // namespace
