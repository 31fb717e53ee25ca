#include "audio/dsp/gain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vl::dsp {
namespace {

// `n` samples alternating ±level: every counted sample has RMS `level`.
std::vector<float> square(std::size_t n, float level) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = (i % 2 ? -level : level);
  return out;
}

TEST(NormalizeGain, GainFollowsTheCountedLoudness) {
  struct Case {
    const char* name;
    float rms;
    float probe;     // one sample of the input
    float expected;  // what that sample becomes
  };
  // The probe replaces one sample of a long square wave; its effect on the RMS is tiny.
  const Case cases[] = {
      {"whisper: gain clamped at 7.5, soft-clipped", 0.01f, 0.1f, std::tanh(0.75f)},
      {"whisper: gain 7.5 below the clip", 0.01f, 0.05f, 0.375f},
      {"quiet: gain 0.085/0.06", 0.06f, 0.5f, std::tanh(0.5f * 0.085f / 0.06f)},
      {"loud: unchanged", 0.07f, 0.5f, 0.5f},
      {"below the rms floor: clamped to 7.5", 0.0016f, 0.001f, 0.0075f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = square(3000, c.rms);
    in[1] = c.probe;  // one odd sample barely moves the RMS of 3000
    in[2999] = -c.probe;
    auto out = normalize_gain(in);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_NEAR(out[1], c.expected, 0.015f);
  }
}

TEST(NormalizeGain, UnchangedWithoutEnoughSpeech) {
  EXPECT_TRUE(normalize_gain({}).empty());
  std::vector<float> silence(5000, 0.0f);
  EXPECT_EQ(normalize_gain(silence), silence);
  std::vector<float> twelve(3000, 0.0f);
  for (int i = 0; i < 12; ++i) twelve[i * 100] = 0.01f;
  EXPECT_EQ(normalize_gain(twelve), twelve);
  twelve[1300] = 0.01f;  // the 13th counted sample turns the gain on
  EXPECT_NE(normalize_gain(twelve), twelve);
}

TEST(NormalizeGain, LongInputsAreSampledWithAStride) {
  // 4000 samples: stride 2, only even positions count. Loud odd samples are not seen, so
  // the quiet even ones decide and the gain applies to every sample.
  std::vector<float> in(4000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = (i % 2 ? 0.3f : 0.01f);
  auto out = normalize_gain(in);
  EXPECT_NEAR(out[0], 0.075f, 1e-4f);
  EXPECT_NEAR(out[1], std::tanh(0.3f * 7.5f), 1e-4f);
  // 3999 samples: stride 1, the loud samples count and the RMS is loud enough.
  std::vector<float> all(in.begin(), in.begin() + 3999);
  EXPECT_EQ(normalize_gain(all), all);
}

}  // namespace
}  // namespace vl::dsp
