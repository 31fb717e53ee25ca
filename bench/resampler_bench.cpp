// The resampler's cost per second of audio beside libsoxr's on the same input, and both
// outputs' error against the ideal 16 kHz signal (the same tones computed at the output
// instants). Ours is measured as the capture path uses it (each 10 ms buffer on its own) and
// on the whole second at once (the upload path). The error is printed once per rate.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "audio/dsp/resample.hpp"

namespace {

// Tones across the speech band, all below the 7.2 kHz cut-off.
constexpr double kTones[][2] = {{220.0, 0.25}, {1000.0, 0.2}, {3100.0, 0.1}, {6000.0, 0.05}};

std::vector<float> signal_at(double rate, double seconds) {
  std::vector<float> out(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < out.size(); ++i) {
    double t = static_cast<double>(i) / rate, v = 0;
    for (auto [f, a] : kTones) v += a * std::sin(2 * std::numbers::pi * f * t);
    out[i] = static_cast<float>(v);
  }
  return out;
}

std::vector<int16_t> ours_per_buffer(const std::vector<float>& in, double rate) {
  std::vector<int16_t> out;
  const std::size_t step = static_cast<std::size_t>(rate / 100);
  for (std::size_t i = 0; i + step <= in.size(); i += step) {
    auto part = vl::dsp::resample_to_pcm16(std::span(in).subspan(i, step), rate);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::vector<int16_t> soxr_whole(const std::vector<float>& in, double rate) {
  std::vector<float> out(static_cast<std::size_t>(std::lround(in.size() * 16000.0 / rate)) + 16);
  std::size_t done = 0;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_oneshot(rate, 16000, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done, &io, &q, nullptr);
  std::vector<int16_t> pcm(done);
  for (std::size_t i = 0; i < done; ++i) pcm[i] = vl::dsp::float_to_pcm16(out[i]);
  return pcm;
}

// Error of `pcm` against the ideal 16 kHz samples, in dB below the signal, skipping 20 ms at
// both ends.
double error_db(const std::vector<int16_t>& pcm) {
  const auto ideal = signal_at(16000, static_cast<double>(pcm.size()) / 16000);
  double signal = 0, noise = 0;
  for (std::size_t i = 320; i + 320 < pcm.size() && i < ideal.size(); ++i) {
    const double want = ideal[i], got = pcm[i] / 32767.0;
    signal += want * want;
    noise += (got - want) * (got - want);
  }
  return 10 * std::log10(signal / std::max(noise, 1e-30));
}

void report_errors() {
  static bool done = false;
  if (done) return;
  done = true;
  for (double rate : {48000.0, 44100.0, 8000.0}) {
    auto in = signal_at(rate, 2.0);
    std::printf("rate %6.0f: error below signal — ours per 10 ms buffer %.1f dB, ours whole %.1f dB, soxr HQ %.1f dB\n",
                rate, error_db(ours_per_buffer(in, rate)), error_db(vl::dsp::resample_to_pcm16(in, rate)),
                error_db(soxr_whole(in, rate)));
  }
}

void BM_OursPerBuffer(benchmark::State& state) {
  report_errors();
  const double rate = static_cast<double>(state.range(0));
  const auto in = signal_at(rate, 1.0);
  for (auto _ : state) benchmark::DoNotOptimize(ours_per_buffer(in, rate));
  state.counters["s_per_audio_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OursPerBuffer)->Arg(48000)->Arg(44100)->Arg(8000)->Unit(benchmark::kMillisecond);

void BM_OursWhole(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto in = signal_at(rate, 1.0);
  for (auto _ : state) benchmark::DoNotOptimize(vl::dsp::resample_to_pcm16(in, rate));
}
BENCHMARK(BM_OursWhole)->Arg(48000)->Arg(44100)->Arg(8000)->Unit(benchmark::kMillisecond);

void BM_SoxrWhole(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto in = signal_at(rate, 1.0);
  for (auto _ : state) benchmark::DoNotOptimize(soxr_whole(in, rate));
}
BENCHMARK(BM_SoxrWhole)->Arg(48000)->Arg(44100)->Arg(8000)->Unit(benchmark::kMillisecond);

}  // namespace
