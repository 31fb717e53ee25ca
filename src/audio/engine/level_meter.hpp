// The process-wide level record the pill shows: the meter value of the last buffer captured
// while recording, the smoothed level and the count beside it. The audio callback writes the
// meter value; the phase setter and the telemetry task smooth and send it. Its lock is a
// leaf, never taken while the capture record's lock is held.
#pragma once

#include <cstdint>

#include "core/common/guarded.hpp"

namespace vl::engine {

struct LevelMeter {
  uint64_t recognized_count = 0;
  float raw_level = 0.06f;
  float smoothed_level = 0.06f;
};

// The one record, created on first use. Any thread.
Guarded<LevelMeter>& level_meter();

// raw_level and smoothed_level to 0.05, recognized_count to 0. Any thread holding no lock.
void reset_level_meter();

// The meter value of a buffer's RMS: 20·log10(max(rms, 1e-4)) mapped by (dB + 50) / 42 into
// [0.06, 1].
float meter_from_rms(float rms);

}  // namespace vl::engine
