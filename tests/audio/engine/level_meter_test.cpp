/*
 * Checks the conversion from RMS to meter value and the reset of the process-wide level meter.
 */
#include "audio/engine/level_meter.hpp"

#include <gtest/gtest.h>

namespace {

using vl::engine::meter_from_rms;

TEST(LevelMeter, MeterValuesFromRms) {
  struct Case {
    const char* name;
    float rms;
    float meter;
  } cases[] = {
      {"silence sits on the floor", 0.0f, 0.06f},
      {"below the -80 dB floor", 1e-6f, 0.06f},
      {"-20 dB", 0.1f, 30.0f / 42.0f},
      {"-8 dB reaches the top", 0.3982f, 1.0f},
      {"full scale", 1.0f, 1.0f},
      {"-40 dB", 0.01f, 10.0f / 42.0f},
      {"-47.5 dB clamps up to the floor", 0.00422f, 0.06f},
  };
  // The expected values follow (dB + 50) / 42, held between 0.06 and 1: -20 dB gives 30/42, while
  // -47.5 dB gives 2.5/42, about 0.0595, and is raised to 0.06.
  for (const auto& c : cases) EXPECT_NEAR(meter_from_rms(c.rms), c.meter, 1e-4f) << c.name;
}

TEST(LevelMeter, ResetSetsTheIdleValues) {
  {
    // The block ends the lock before the reset uses the same meter.
    auto meter = vl::engine::level_meter().lock();
    meter->raw_level = 0.9f;
    meter->smoothed_level = 0.7f;
    meter->recognized_count = 12;
  }
  vl::engine::reset_level_meter();
  auto meter = vl::engine::level_meter().copy();
  EXPECT_EQ(meter.raw_level, 0.05f);
  EXPECT_EQ(meter.smoothed_level, 0.05f);
  EXPECT_EQ(meter.recognized_count, 0u);
}

}  // namespace
