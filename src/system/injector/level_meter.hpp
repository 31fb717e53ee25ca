// The process-wide level record the pill shows: the meter value of the last captured buffer
// (written by the audio callback), its smoothed value and the recognised count. Behind a lock
// of its own, held for one read, store or smoothing step; never taken while holding the
// recording lock or the state lock.
#pragma once

#include <cstdint>

#include "common/guarded.hpp"

namespace vl::injector {

struct LevelMeter {
  float raw_level = 0.06f;
  float smoothed_level = 0.06f;
  std::uint64_t recognized_count = 0;
};

inline constexpr float kLevelAttack = 0.38f;
inline constexpr float kLevelRelease = 0.14f;

// The one record of the process, created on first use.
inline Guarded<LevelMeter>& level_meter() {
  static Guarded<LevelMeter> meter;
  return meter;
}

// One smoothing step towards raw_level (attack when rising, release when falling); returns
// the new smoothed level.
inline float smooth_level_step(LevelMeter& m) {
  const float factor = m.raw_level > m.smoothed_level ? kLevelAttack : kLevelRelease;
  m.smoothed_level = m.smoothed_level + (m.raw_level - m.smoothed_level) * factor;
  return m.smoothed_level;
}

// smooth_level_step under the meter's lock.
inline float smooth_level() {
  auto m = level_meter().lock();
  return smooth_level_step(*m);
}

// Raw and smoothed level 0.05, count 0.
inline void reset_level_meter() {
  auto m = level_meter().lock();
  m->raw_level = 0.05f;
  m->smoothed_level = 0.05f;
  m->recognized_count = 0;
}

}  // namespace vl::injector
