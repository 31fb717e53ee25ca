#include "audio/dsp/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "audio/dsp/tone.hpp"

namespace {

using vl::dsp::float_to_pcm16;
using vl::dsp::resample_to_pcm16;

TEST(FloatToPcm16, ScalesClampsAndRoundsHalfAwayFromZero) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {{1.0f, 32767}, {-1.0f, -32767}, {0.5f, 16384}, {-0.5f, -16384}, {2.0f, 32767},
               {-7.0f, -32767}, {0.0f, 0}, {0.25f, 8192}, {NAN, 0}};
  for (const auto& c : cases) EXPECT_EQ(float_to_pcm16(c.in), c.out) << c.in;
}

TEST(Resample, OutputLengthsAndPaths) {
  struct Case {
    const char* name;
    std::size_t count;
    double rate;
    std::size_t expected;
  } cases[] = {
      {"10 ms at 48 kHz", 480, 48000, 160},   {"10 ms at 44.1 kHz", 441, 44100, 160},
      {"one sample at 48 kHz", 1, 48000, 0},  {"direct path just below 1 Hz off", 7, 16000.5, 7},
      {"filter path at 16001 Hz", 100, 16001, 100}, {"8 kHz doubles", 80, 8000, 160},
      {"zero rate", 10, 0, 0},                {"negative rate", 10, -48000, 0},
      {"empty input", 0, 48000, 0},
  };
  for (const auto& c : cases) {
    std::vector<float> in(c.count, 0.1f);
    EXPECT_EQ(resample_to_pcm16(in, c.rate).size(), c.expected) << c.name;
  }
}

TEST(Resample, ConstantAndSilenceKeepTheirValueUpToTheEnds) {
  for (double rate : {48000.0, 44100.0, 8000.0, 22050.0, 96000.0, 16001.0}) {
    std::vector<float> quarter(static_cast<std::size_t>(rate / 10), 0.25f);
    for (int16_t s : resample_to_pcm16(quarter, rate)) ASSERT_EQ(s, 8192) << rate;
    std::vector<float> zeros(static_cast<std::size_t>(rate / 10), 0.0f);
    for (int16_t s : resample_to_pcm16(zeros, rate)) ASSERT_EQ(s, 0) << rate;
  }
}

// A 1 kHz tone keeps its pitch and level from every usual device rate: a rate mistaken for
// another would shift the pitch (audio played at the wrong speed).
TEST(Resample, ToneKeepsFrequencyAndAmplitude) {
  for (double rate : {48000.0, 44100.0, 8000.0, 22050.0, 96000.0}) {
    auto tone = vl::test::make_tone(1000.0, rate, 1.0, 0.5);
    auto out = resample_to_pcm16(tone, rate);
    ASSERT_EQ(out.size(), 16000u) << rate;
    EXPECT_NEAR(vl::test::zero_crossing_frequency(out, 16000, 64), 1000.0, 0.5) << rate;
    EXPECT_NEAR(vl::test::tone_amplitude(out, 1000.0, 16000, 64), 0.5, 0.5 * 0.01) << rate;
  }
}

// Tones above the 8 kHz output Nyquist limit would fold back into the speech band; the
// low-pass must keep them far below the level of the input. Figures are the attenuation of
// the whole output against the input tone, in dB.
TEST(Resample, AliasesAboveTheCutoffAreRejected) {
  struct Case {
    double rate;
    double freq;
    double min_db;
  } cases[] = {
      {48000, 9000, 30},  {48000, 12000, 60}, {48000, 20000, 60},
      {44100, 9000, 30},  {44100, 12000, 60}, {44100, 20000, 60},
      {96000, 30000, 60}, {22050, 10000, 40},
  };
  for (const auto& c : cases) {
    auto tone = vl::test::make_tone(c.freq, c.rate, 1.0, 0.5);
    auto out = resample_to_pcm16(tone, c.rate);
    double rms = vl::test::pcm_rms(out, 64);
    double db = 20.0 * std::log10(0.5 / std::sqrt(2.0) / std::max(rms, 1e-9));
    EXPECT_GE(db, c.min_db) << c.rate << " Hz input, " << c.freq << " Hz tone: " << db << " dB";
  }
}

// The per-rate kernel cache gives what the kernel computed at every position gives (a rate a
// hair off an integer is never cached).
TEST(Resample, CachedKernelsMatchTheDirectComputation) {
  for (double rate : {48000.0, 44100.0, 22050.0, 8000.0, 11025.0}) {
    auto tone = vl::test::make_tone(1234.5, rate, 0.25, 0.6);
    auto cached = resample_to_pcm16(tone, rate);
    auto direct = resample_to_pcm16(tone, rate - 1e-7);
    ASSERT_EQ(cached.size(), direct.size()) << rate;
    for (std::size_t i = 0; i < cached.size(); ++i) ASSERT_NEAR(cached[i], direct[i], 1) << rate << " at " << i;
  }
}

// Upsampling an 8 kHz microphone must not add images: a 1 kHz tone would otherwise come out
// with a 7 kHz tone beside it at about half its level.
TEST(Resample, UpsamplingAddsNoImages) {
  auto tone = vl::test::make_tone(1000.0, 8000, 1.0, 0.5);
  auto out = resample_to_pcm16(tone, 8000);
  double image = vl::test::tone_amplitude(out, 7000.0, 16000, 64);
  double db = 20.0 * std::log10(0.5 / std::max(image, 1e-9));
  EXPECT_GE(db, 60.0) << "image rejection 7000 Hz from a 1 kHz tone at 8000 Hz";
}

}  // namespace

// Outputs are worked out several at a time where their windows lie inside the buffer, one at a
// time near its ends. Shifting the input by one kernel period shifts the output by whole
// samples, each of which then lands on the other path or in another place of its group: away
// from the ends they must agree to the bit.
TEST(Resample, AnOutputDoesNotDependOnWhichOutputsAreWorkedOutBesideIt) {
  struct Case {
    double rate;
    std::size_t input_shift, output_shift;
  };
  for (const Case c : {Case{48000.0, 3, 1}, Case{48000.0, 6, 2}, Case{44100.0, 441, 160}, Case{8000.0, 1, 2}}) {
    std::vector<float> noise(4801);
    std::uint32_t seed = 12345;
    for (float& x : noise) {
      seed = seed * 1664525u + 1013904223u;
      x = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.4f - 1.2f;  // some beyond full scale
    }
    const auto whole = resample_to_pcm16(noise, c.rate);
    const auto shifted = resample_to_pcm16(std::span<const float>(noise).subspan(c.input_shift), c.rate);
    const std::size_t edge = 16;  // outputs whose window reaches past either end
    ASSERT_GT(shifted.size(), 2 * edge);
    for (std::size_t i = edge; i + edge < shifted.size(); ++i) {
      ASSERT_EQ(shifted[i], whole[i + c.output_shift]) << c.rate << " at " << i;
    }
  }
}
