// Reference signals and their measurement, shared by the resampler's tests and benchmarks.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace vl::test {

inline std::vector<float> make_tone(double freq, double rate, double seconds, double amplitude) {
  std::vector<float> out(static_cast<std::size_t>(std::llround(rate * seconds)));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  }
  return out;
}

// Amplitude (full scale 1) of the component at `freq` in 16-bit samples at `rate`, measured
// by correlation over the samples between `skip` and size - skip.
inline double tone_amplitude(std::span<const int16_t> pcm, double freq, double rate, std::size_t skip) {
  std::complex<double> acc{};
  std::size_t n = 0;
  for (std::size_t i = skip; i + skip < pcm.size(); ++i, ++n) {
    double phase = 2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate;
    acc += static_cast<double>(pcm[i]) / 32767.0 * std::complex<double>(std::cos(phase), -std::sin(phase));
  }
  return n == 0 ? 0.0 : 2.0 * std::abs(acc) / static_cast<double>(n);
}

// RMS (full scale 1) of the samples between `skip` and size - skip.
inline double pcm_rms(std::span<const int16_t> pcm, std::size_t skip) {
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t i = skip; i + skip < pcm.size(); ++i, ++n) sum += std::pow(pcm[i] / 32767.0, 2);
  return n == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(n));
}

// Frequency from rising zero crossings (linearly interpolated) between `skip` and size - skip.
inline double zero_crossing_frequency(std::span<const int16_t> pcm, double rate, std::size_t skip) {
  double first = -1.0, last = -1.0;
  int crossings = 0;
  for (std::size_t i = skip + 1; i + skip < pcm.size(); ++i) {
    if (pcm[i - 1] < 0 && pcm[i] >= 0) {
      double at = static_cast<double>(i - 1) + static_cast<double>(-pcm[i - 1]) / (pcm[i] - pcm[i - 1]);
      if (first < 0) first = at; else ++crossings;
      last = at;
    }
  }
  return crossings == 0 ? 0.0 : rate * crossings / (last - first);
}

}  // namespace vl::test
