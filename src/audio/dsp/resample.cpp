#include "audio/dsp/resample.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <numeric>
#include <tuple>
#include <utility>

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
  double sum = 0.0;  // the weights added in order, as an output wholly inside the buffer adds them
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
    row.sum += w;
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

// The row of output `i` and the floor of its centre. Whole periods advance by a whole number
// of input samples, counted exactly.
std::pair<const KernelRow*, long> cached_position(const std::vector<KernelRow>& rows, std::size_t i, double ratio) {
  const std::size_t period = rows.size();
  const KernelRow* row = &rows[i % period];
  const long h =
      row->h + static_cast<long>(i / period) * static_cast<long>(std::llround(static_cast<double>(period) * ratio));
  return {row, h};
}

// Outputs worked out side by side; the loop below is written out for exactly four.
constexpr std::size_t kLanes = 4;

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
  const auto emit = [&](std::size_t i, double acc, double weight_sum) {
    const double y = std::abs(weight_sum) > 1e-9 ? acc / weight_sum : 0.0;
    out[i] = float_to_pcm16(static_cast<float>(y));
  };
  std::size_t i = 0;
  while (i < n) {
    if (rows && i + kLanes <= n) {
      // Each output's sum is one chain of dependent additions, so one output at a time waits
      // on the adder's latency for every tap. Four outputs side by side keep it busy; each
      // still adds its own taps in their order, so every output is exactly what it was alone.
      std::array<const KernelRow*, kLanes> lane{};
      std::array<long, kLanes> base{};
      bool inside = true;
      for (std::size_t l = 0; l < kLanes && inside; ++l) {
        const auto [row, h] = cached_position(*rows, i + l, ratio);
        lane[l] = row;
        base[l] = h - half + row->first;
        // Wholly inside the buffer, an output's weight sum is its row's own.
        inside = base[l] >= 0 && base[l] + static_cast<long>(row->weights.size()) <= count;
      }
      if (inside) {
        std::size_t common = lane[0]->weights.size();
        for (const KernelRow* row : lane) common = std::min(common, row->weights.size());
        const float* x = samples.data();
        const double *w0 = lane[0]->weights.data(), *w1 = lane[1]->weights.data(), *w2 = lane[2]->weights.data(),
                     *w3 = lane[3]->weights.data();
        const float *x0 = x + base[0], *x1 = x + base[1], *x2 = x + base[2], *x3 = x + base[3];
        double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
        for (std::size_t w = 0; w < common; ++w) {
          a0 += w0[w] * static_cast<double>(x0[w]);
          a1 += w1[w] * static_cast<double>(x1[w]);
          a2 += w2[w] * static_cast<double>(x2[w]);
          a3 += w3[w] * static_cast<double>(x3[w]);
        }
        std::array<double, kLanes> acc{a0, a1, a2, a3};
        for (std::size_t l = 0; l < kLanes; ++l) {
          for (std::size_t w = common; w < lane[l]->weights.size(); ++w) {
            acc[l] += lane[l]->weights[w] * static_cast<double>(x[base[l] + static_cast<long>(w)]);
          }
          emit(i + l, acc[l], lane[l]->sum);
        }
        i += kLanes;
        continue;
      }
    }
    KernelRow computed;
    long h = 0;
    const KernelRow* row = nullptr;
    if (rows) {
      std::tie(row, h) = cached_position(*rows, i, ratio);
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
    emit(i, acc, weight_sum);
    ++i;
  }
  return out;
}

}  // namespace vl::dsp
