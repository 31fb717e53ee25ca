/*
 * Checks how samples are cut into chunks and reach the sender. cut_volc_chunks works on a
 * VolcStreamState, where bytes too few for a chunk wait in pending_pcm for the next call and
 * chunks_cut counts what has gone; queue_volc_audio adds the session's gates and posts each chunk
 * as a frame on a VolcFrameChannel. The two-thread test stops capture, drains the channel and
 * rebuilds the audio from the frames.
 */
#include <gtest/gtest.h>

#include <thread>

#include "audio/volc_asr/volc_channel.hpp"
#include "audio/volc_asr/volc_frame.hpp"
#include "audio/volc_asr/volc_queue.hpp"
#include "audio/volc_asr/volc_session.hpp"
#include "volc_test_support.hpp"

namespace vl::volc {
namespace {

std::vector<int16_t> samples(size_t count, int16_t value = 0) { return std::vector<int16_t>(count, value); }

// The first three chunks of a session are 1920 bytes, later ones 3200. Calls of 2000 and 900
// samples: 4000 bytes give two chunks and leave 160; 1800 more make 1960, which gives the third
// chunk and leaves 40.
TEST(VolcQueue, ChunkSizesPerSession) {
  struct Case {
    const char* name;
    std::vector<size_t> calls;  // samples per call
    std::vector<size_t> chunks;
    size_t pending;
  };
  const Case cases[] = {
      {"2000 samples then the third chunk", {2000, 900}, {1920, 1920, 1920}, 40},
      {"10000 bytes at once", {5000}, {1920, 1920, 1920, 3200}, 1040},
      {"too little", {900}, {}, 1800},
      {"empty", {0}, {}, 0},
      {"then 100 ms", {2880, 1600, 1600}, {1920, 1920, 1920, 3200, 3200}, 0},
  };
  for (const auto& c : cases) {
    VolcStreamState state;
    std::vector<size_t> sizes;
    for (size_t n : c.calls) {
      for (const auto& chunk : cut_volc_chunks(state, samples(n))) sizes.push_back(chunk.size());
    }
    EXPECT_EQ(sizes, c.chunks) << c.name;
    EXPECT_EQ(state.pending_pcm.size(), c.pending) << c.name;
    EXPECT_EQ(state.chunks_cut, c.chunks.size()) << c.name;
  }
}

TEST(VolcQueue, LittleEndianBytesInOrder) {
  VolcStreamState state;
  const int16_t values[] = {1, -1, 256};
  cut_volc_chunks(state, values);
  EXPECT_EQ(state.pending_pcm, (std::vector<uint8_t>{0x01, 0x00, 0xFF, 0xFF, 0x00, 0x01}));
}

TEST(VolcQueue, ClosedFeedOrFailedSessionChangesNothing) {
  test::Runtime runtime;
  struct Case {
    const char* name;
    bool active, failed;
  };
  for (const auto& c : {Case{"feed closed", false, false}, Case{"session failed", true, true}}) {
    VolcStreamContext context;
    auto [sender, channel] = VolcFrameChannel::create(runtime.executor());
    context.live_state->state.frame_sender = sender;
    context.live_state->state.active = c.active;
    context.stream_failed->store(c.failed);
    // A marker byte: it shows that the refused call neither added to the pending audio nor cleared
    // it. The 4000 samples offered would otherwise be enough for several chunks.
    context.live_state->state.pending_pcm = {7};
    queue_volc_audio(context, samples(4000));
    EXPECT_EQ(context.live_state->state.pending_pcm.size(), 1u) << c.name;
    EXPECT_EQ(context.live_state->state.chunks_cut, 0u) << c.name;
  }
  VolcStreamContext no_sender;
  no_sender.live_state->state.active = true;
  queue_volc_audio(no_sender, samples(1000));
  EXPECT_EQ(no_sender.live_state->state.chunks_cut, 1u) << "cut and counted without a channel";
}

// Two producers (the capture thread and the starting thread) race; the frames must reach
// the sender in the order the chunks were cut, so the reassembled audio is every call's
// samples whole and each producer's calls in order.
TEST(VolcQueue, FramesLeaveInCutOrderWithTwoProducers) {
  test::Runtime runtime;
  VolcStreamContext context;
  auto [sender, channel] = VolcFrameChannel::create(runtime.executor());
  context.live_state->state.active = true;
  context.live_state->state.frame_sender = sender;
  sender.reset();
  constexpr int kCalls = 300;
  constexpr size_t kRun = 1000;  // not a multiple of a chunk: runs straddle frames
  auto produce = [&](int producer) {
    for (int call = 0; call < kCalls; ++call) {
      // Each sample carries its origin: producer 2, call 299 is 2299, taken apart below with /
      // 1000 and % 1000. This needs kCalls to stay at 1000 or less.
      queue_volc_audio(context, samples(kRun, static_cast<int16_t>(producer * 1000 + call)));
    }
  };
  std::thread a(produce, 1), b(produce, 2);
  a.join();
  b.join();
  stop_capture(*context.live_state);

  // The channel is a parameter because the coroutine frame keeps its own copy of it, whereas a
  // capture would live only as long as the lambda object.
  auto frames = runtime.run([](std::shared_ptr<VolcFrameChannel> ch) -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await ch->receive()) {
      if (std::holds_alternative<VolcClose>(*item)) break;
      out.push_back(std::get<VolcFrame>(*item).bytes);
    }
    co_return out;
  }(channel));
  std::vector<int16_t> audio;
  for (const auto& frame : frames) {
    auto pcm = gzip_decompress(frame.substr(8));
    ASSERT_TRUE(pcm);
    for (size_t i = 0; i + 1 < pcm->size(); i += 2) {
      // The uint8_t casts stop a negative char from spreading its sign over the high byte.
      audio.push_back(static_cast<int16_t>(uint8_t((*pcm)[i]) | (uint8_t((*pcm)[i + 1]) << 8)));
    }
  }
  // Indexed by producer number, so slot 0 stays unused; -1 lets call 0 pass the greater-than
  // check.
  int last_call[3] = {-1, -1, -1};
  size_t at = 0;
  while (at < audio.size()) {
    size_t end = at;
    while (end < audio.size() && audio[end] == audio[at]) ++end;
    int producer = audio[at] / 1000, call = audio[at] % 1000;
    // Two calls never share a value, so a run of equal samples is one call. Only the last run may
    // be short, as its end can still be pending.
    ASSERT_TRUE(end - at == kRun || end == audio.size()) << "a call's samples were split at " << at;
    ASSERT_GT(call, last_call[producer]);
    last_call[producer] = call;
    at = end;
  }
  // 600 calls make 1,200,000 bytes. After three chunks of 1920 come 373 of 3200, with 640 bytes or
  // 320 samples over, well within the 3200 samples allowed here.
  EXPECT_GE(audio.size(), 2 * kCalls * kRun - 3200);
}

}  // namespace
}  // namespace vl::volc
