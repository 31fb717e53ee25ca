#include "audio/dsp/resample.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace vl::dsp {

int16_t float_to_pcm16(float sample) {
  float clamped = std::clamp(sample, -1.0f, 1.0f);
  if (std::isnan(clamped)) clamped = 0.0f;  // a NaN from a broken driver must not become noise
  float scaled = clamped * 32767.0f;
  long rounded = std::lround(scaled);  // half away from zero
  return static_cast<int16_t>(std::clamp<long>(rounded, -32768, 32767));
}

namespace {

constexpr std::size_t kMaxCachedPhases = 4096;

// The kernel of one output position: the weights of the input samples h - half + first …,
// with h = floor(t), for every tap inside the window.
struct KernelRow {
  long h = 0;  // floor(t) of the phase's first output
  long first = 0;
  std::vector<double> weights;
};

// Kernel weights depend only on the fractional position of the output between input samples,
// which repeats every 16000 / gcd(rate, 16000) outputs for an integer rate; computing each
// once per rate takes the trigonometry out of the per-buffer path. Per thread, so the audio
// thread and the upload's pool thread never share it.
struct KernelCache {
  double rate = 0.0;
  long half = 0;
  std::vector<KernelRow> rows;  // one per phase
};

KernelRow kernel_row(double t, long half, double k) {
  const long h = static_cast<long>(std::floor(t));
  KernelRow row;
  row.h = h;
  for (long j = h - half; j <= h + half; ++j) {
    const double d = static_cast<double>(j) - t;
    const double u = d / static_cast<double>(half);
    if (std::abs(u) >= 1.0) {
      if (row.weights.empty()) row.first = j - h + half + 1;
      continue;
    }
    double w = 0.5 * (1.0 + std::cos(std::numbers::pi * u));
    const double x = k * d;
    if (std::abs(x) >= 1e-8) w *= std::sin(x) / x;
    if (row.weights.empty()) row.first = j - h + half;
    row.weights.push_back(w);
  }
  return row;
}

// The rows for `rate`, or null when the rate does not repeat often enough to cache.
const std::vector<KernelRow>* cached_rows(double rate, double ratio, long half, double k) {
  thread_local KernelCache cache;
  if (cache.rate == rate && cache.half == half) return &cache.rows;
  const double whole = std::round(rate);
  if (whole != rate) return nullptr;
  const auto period = static_cast<std::size_t>(16000 / std::gcd(static_cast<long>(whole), 16000L));
  if (period > kMaxCachedPhases) return nullptr;
  cache.rows.clear();
  for (std::size_t p = 0; p < period; ++p) cache.rows.push_back(kernel_row(static_cast<double>(p) * ratio, half, k));
  cache.rate = rate;
  cache.half = half;
  return &cache.rows;
}

}  // namespace

std::vector<int16_t> resample_to_pcm16(std::span<const float> samples, double rate) {
  std::vector<int16_t> out;
  if (samples.empty() || !(rate > 0.0)) return out;
  if (std::abs(rate - kTargetRate) < 1.0) {
    out.reserve(samples.size());
    for (float s : samples) out.push_back(float_to_pcm16(s));
    return out;
  }

  const double ratio = rate / kTargetRate;
  const double wanted = std::round(static_cast<double>(samples.size()) / ratio);
  if (!(wanted >= 1.0)) return out;
  const auto n = static_cast<std::size_t>(wanted);
  const long half = std::clamp(static_cast<long>(std::ceil(6.0 * ratio)), 6L, 24L);
  // Below 16 kHz the input's own Nyquist limit is the lower bound: a 7.2 kHz cut-off there
  // would let the images of upsampling through (an 8 kHz microphone's 1 kHz tone would come
  // with a 7 kHz one). From 16 kHz up this is 7.2 kHz exactly.
  const double cutoff = std::min(kCutoffHz, kImageGuard * rate);
  const double k = 2.0 * std::numbers::pi * cutoff / rate;
  const long count = static_cast<long>(samples.size());
  const std::vector<KernelRow>* rows = cached_rows(rate, ratio, half, k);

  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    KernelRow computed;
    long h = 0;
    const KernelRow* row = nullptr;
    if (rows) {
      // Whole periods advance by a whole number of input samples, counted exactly.
      const std::size_t period = rows->size();
      row = &(*rows)[i % period];
      h = row->h + static_cast<long>(i / period) * static_cast<long>(std::llround(static_cast<double>(period) * ratio));
    } else {
      computed = kernel_row(static_cast<double>(i) * ratio, half, k);
      row = &computed;
      h = computed.h;
    }
    double weight_sum = 0.0;
    double acc = 0.0;
    // Near the ends of the buffer the kernel is cut off; the division by its own sum keeps
    // the level.
    const long base = h - half + row->first;
    for (std::size_t w = 0; w < row->weights.size(); ++w) {
      const long j = base + static_cast<long>(w);
      if (j < 0 || j >= count) continue;
      weight_sum += row->weights[w];
      acc += row->weights[w] * static_cast<double>(samples[static_cast<std::size_t>(j)]);
    }
    const double y = std::abs(weight_sum) > 1e-9 ? acc / weight_sum : 0.0;
    out[i] = float_to_pcm16(static_cast<float>(y));
  }
  return out;
}

}  // namespace vl::dsp
