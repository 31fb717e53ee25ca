// The meter value the audio callback writes into the process-wide level record that the pill
// shows (the record itself lives with the pill: system/injector/level_meter.hpp).
#pragma once

#include "system/injector/level_meter.hpp"

namespace vl::engine {

using injector::level_meter;
using injector::LevelMeter;
using injector::reset_level_meter;

// The meter value of a buffer's RMS: 20·log10(max(rms, 1e-4)) mapped by (dB + 50) / 42 into
// [0.06, 1].
float meter_from_rms(float rms);

}  // namespace vl::engine
