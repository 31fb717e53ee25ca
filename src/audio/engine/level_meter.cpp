/*
 * Silence is floored to -80 dB and shows 0.06; RMS 0.1 gives about 0.71.
 */
#include "audio/engine/level_meter.hpp"

#include <algorithm>
#include <cmath>

namespace vl::engine {

float meter_from_rms(float rms) {
  const float db = 20.0f * std::log10(std::max(rms, 1e-4f));
  return std::clamp((db + 50.0f) / 42.0f, 0.06f, 1.0f);
}

}  // namespace vl::engine
