// Conversion of captured audio (mono floats at the device's rate) to what the recognition
// services take: 16 kHz mono signed 16-bit PCM. Pure functions with no state between calls,
// so each capture buffer is converted by itself. Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vl::dsp {

inline constexpr double kTargetRate = 16000.0;
inline constexpr double kCutoffHz = 7200.0;
// Cut-off as a fraction of an input rate below 16 kHz (upsampling): 0.45 × rate.
inline constexpr double kImageGuard = 0.45;

// One float sample as 16-bit PCM: clamped to [-1, 1], scaled by 32767, rounded half away
// from zero (so -1 gives -32767, never -32768).
int16_t float_to_pcm16(float sample);

// `samples` at `rate` Hz resampled to 16 kHz PCM with a Hann-windowed sinc low-pass (cut-off
// 7.2 kHz, or 0.45 × rate below 16 kHz so upsampling adds no images; half-width 6 input samples per unit of rate ratio, 6 to 24); a rate within 1 Hz
// of 16 kHz is only converted. Each output is normalised by its own kernel sum, so a buffer's
// ends lose no level. Empty for an empty input, a rate of 0 or below, or when the output
// length rounds to 0. Never fails; one allocation.
std::vector<int16_t> resample_to_pcm16(std::span<const float> samples, double rate);

}  // namespace vl::dsp
