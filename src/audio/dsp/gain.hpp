// Loudness normalisation of a finished recording before it is decoded or uploaded: quiet
// (whispered) speech is raised towards a fixed loudness, loud audio is left alone, and
// peaks the gain pushes high are softened instead of clipped. Pure; any thread.
#pragma once

#include <span>
#include <vector>

namespace vl::dsp {

inline constexpr float kGainFloorSample = 0.0015f;  // quieter samples do not count as speech
inline constexpr float kGainLoudRms = 0.065f;       // at or above: no gain
inline constexpr float kGainTargetRms = 0.085f;
inline constexpr float kGainMinRms = 0.0018f;
inline constexpr float kGainMax = 7.5f;
inline constexpr float kGainSoftClip = 0.6f;

// A new buffer of the same length: the input times a gain in [1, 7.5] chosen from the RMS of
// at most ~4000 evenly spaced samples above the floor, with every |y| > 0.6 replaced by
// tanh(y); an unchanged copy when fewer than 13 samples count or the RMS is already loud.
std::vector<float> normalize_gain(std::span<const float> samples);
// The same, applied to the samples where they are, so a long recording is never held twice.
void normalize_gain_in_place(std::span<float> samples);

}  // namespace vl::dsp
