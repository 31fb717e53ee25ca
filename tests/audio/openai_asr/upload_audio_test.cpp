/*
 * Follows a recording through upload preparation: optional gain, conversion to 16-bit samples,
 * then the WAV header. A fake converter records the samples and rate it is given, which makes the
 * order of the steps visible.
 */
#include "audio/openai_asr/upload_audio.hpp"

#include <gtest/gtest.h>

namespace vl::openai_asr {
namespace {

TEST(UploadAudio, GainOnlyWithTheSwitchThenConversionAndHeader) {
  struct Case {
    const char* name;
    bool gain;
    float expected_first;  // the first sample the converter receives
  };
  const Case cases[] = {{"switch off: samples as recorded", false, 0.01f},
                        {"switch on: whisper raised 7.5 times", true, 0.075f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> whisper(3000);
    // Alternating signs at constant size give peak and RMS both 0.01, so the expected gain is
    // plain: 0.01 · 7.5 = 0.075.
    for (std::size_t i = 0; i < whisper.size(); ++i) whisper[i] = i % 2 ? -0.01f : 0.01f;
    std::vector<float> seen;
    double seen_rate = 0;
    UploadAudio audio{whisper, 48000};
    auto convert = [&](std::span<const float> s, double rate) {
      seen.assign(s.begin(), s.end());
      seen_rate = rate;
      return std::vector<int16_t>{1, 2, 3};
    };
    auto wav = prepare_upload_wav_blocking(audio, c.gain, convert);
    ASSERT_EQ(seen.size(), whisper.size());
    EXPECT_NEAR(seen[0], c.expected_first, 1e-5f);
    EXPECT_EQ(seen_rate, 48000.0);
    // The recording is raised where it lies (no second copy of it), and only once.
    EXPECT_NEAR(whisper[0], c.expected_first, 1e-5f);
    EXPECT_EQ(audio.gain_applied, c.gain);
    // Runs again on the same audio, whose gain_applied flag is now set when the switch is on; a
    // second raise would give about 0.56.
    prepare_upload_wav_blocking(audio, c.gain, convert);
    EXPECT_NEAR(seen[0], c.expected_first, 1e-5f) << "a second preparation does not raise it again";
    // 44 header bytes plus the converter's three samples at two bytes each.
    EXPECT_EQ(wav.size(), 44u + 6u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
  }
}

}  // namespace
}  // namespace vl::openai_asr
