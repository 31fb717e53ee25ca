/*
 * Raises quiet audio towards a target RMS with one gain for the whole buffer, measured on evenly
 * spaced samples above a floor; loud or near-silent input stays unchanged.
 */
#include "audio/dsp/gain.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vl::dsp {

namespace {

// The stride rounds down, so up to 3999 positions are read: 3999 samples give stride 1, 4000 give
// 2.
constexpr std::size_t kSampledPositions = 2000;
constexpr std::size_t kFewestCounted = 13;

}  // namespace

std::vector<float> normalize_gain(std::span<const float> samples) {
  std::vector<float> out(samples.begin(), samples.end());
  normalize_gain_in_place(out);
  return out;
}

void normalize_gain_in_place(std::span<float> samples) {
  if (samples.empty()) return;
  // A bounded look at the recording, so the decision costs the same however long it is.
  const std::size_t stride = std::max<std::size_t>(samples.size() / kSampledPositions, 1);
  std::size_t counted = 0;
  float sum = 0.0f;
  for (std::size_t i = 0; i < samples.size(); i += stride) {
    const float x = samples[i];
    if (std::fabs(x) <= kGainFloorSample) continue;
    ++counted;
    sum += x * x;
  }
  if (counted < kFewestCounted) return;
  const float rms = std::sqrt(sum / static_cast<float>(counted));
  // Written negated so that a NaN RMS also leaves the samples untouched.
  if (!(rms < kGainLoudRms)) return;
  const float gain = std::clamp(kGainTargetRms / std::max(rms, kGainMinRms), 1.0f, kGainMax);
  for (float& y : samples) {
    y *= gain;
    // tanh keeps boosted peaks within -1 to 1.
    if (std::fabs(y) > kGainSoftClip) y = std::tanh(y);
  }
}

}  // namespace vl::dsp
