// Cost of one 10 ms capture buffer on a streaming route at 16 kHz: conversion of the float
// samples to 16-bit PCM, chunking under the live lock and gzip of every cut chunk.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <vector>

#include "audio/volc_asr/volc_channel.hpp"
#include "audio/volc_asr/volc_queue.hpp"

namespace {

std::vector<float> speech_like(size_t count) {
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) {
    samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.05f * std::sin(1.7f * static_cast<float>(i));
  }
  return samples;
}

void BM_QueueTenMilliseconds(benchmark::State& state) {
  boost::asio::io_context io;
  vl::volc::VolcStreamContext context;
  auto [sender, channel] = vl::volc::VolcFrameChannel::create(io.get_executor());
  channel->close_receiver();  // frames are built in full, then dropped instead of piling up
  context.live_state->state.active = true;
  context.live_state->state.chunks_cut = vl::volc::kFirstChunkCount;  // steady 100 ms chunks
  context.live_state->state.frame_sender = sender;
  const auto input = speech_like(16000);
  std::vector<int16_t> pcm(160);
  size_t at = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < pcm.size(); ++i) {
      float s = std::clamp(input[(at + i) % input.size()], -1.0f, 1.0f);
      pcm[i] = static_cast<int16_t>(std::lrintf(s * 32767.0f));
    }
    at += pcm.size();
    vl::volc::queue_volc_audio(context, pcm);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueTenMilliseconds);

void BM_GzipOneChunk(benchmark::State& state) {
  std::vector<int16_t> pcm(1600);
  auto input = speech_like(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(input[i] * 32767.0f);
  std::string_view chunk(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
  for (auto _ : state) benchmark::DoNotOptimize(vl::volc::build_volc_audio_frame(chunk));
}
BENCHMARK(BM_GzipOneChunk);

}  // namespace
