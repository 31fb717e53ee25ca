// Cost of the capture path per 10 ms buffer on a streaming route at the usual device rates:
// meter, gate, the record's appends, the resample to 16 kHz and the queueing (chunking and
// gzip). The "realtime_fraction" counter is the CPU time per buffer over its 10 ms of audio.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <cmath>
#include <vector>

#include "audio/engine/mic_buffer.hpp"
#include "audio/volc_asr/volc_channel.hpp"

namespace {

std::vector<float> speech_like(std::size_t count, double rate) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate;
    samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 180 * t) + 0.1 * std::sin(2 * M_PI * 1300 * t) +
                                    0.03 * std::sin(2 * M_PI * 5200 * t));
  }
  return samples;
}

void BM_CaptureBuffer10ms(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  boost::asio::io_context io;
  auto volc = std::make_shared<vl::volc::VolcStreamContext>();
  auto [sender, channel] = vl::volc::VolcFrameChannel::create(io.get_executor());
  channel->close_receiver();  // frames are built in full, then dropped instead of piling up
  volc->live_state->state.active = true;
  volc->live_state->state.frame_sender = sender;
  auto slot = std::make_shared<vl::RecordingSlot>();
  slot->state.sample_rate = rate;
  slot->state.recording = true;
  slot->state.streaming = true;
  slot->state.fallback_cap = uint64_t{rate} * 90;
  vl::engine::MicBufferContext context{slot, [] { return true; }, volc};

  const std::size_t per_buffer = rate / 100;
  const auto input = speech_like(rate * 2, rate);
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + per_buffer > input.size()) at = 0;
    vl::engine::process_mic_buffer(context, std::span(input).subspan(at, per_buffer));
    at += per_buffer;
    state.PauseTiming();
    {  // a long dictation's growth is not what is measured here
      std::lock_guard lock(slot->mutex);
      if (slot->state.take_samples.size() > rate * 10) {
        slot->state.take_samples.clear();
        slot->state.fallback_samples.clear();
      }
    }
    state.ResumeTiming();
  }
  state.counters["realtime_fraction"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.010,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CaptureBuffer10ms)->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);

}  // namespace
