/*
 * Turns captured samples into compressed audio frames without losing their order. queue_volc_audio
 * cuts chunks and reserves a ticket for each under one hold of the live lock, then compresses and
 * fills the tickets after releasing it.
 */
#include "audio/volc_asr/volc_queue.hpp"

#include <mutex>

#include "audio/volc_asr/volc_channel.hpp"
#include "audio/volc_asr/volc_frame.hpp"

namespace vl::volc {

// Bytes short of a whole chunk stay pending for the next call. For a new session, 2000 samples
// make 4000 bytes: two chunks of 1920 are cut and 160 bytes remain.
std::vector<std::string> cut_volc_chunks(VolcStreamState& state, std::span<const int16_t> samples) {
  auto& pending = state.pending_pcm;
  pending.reserve(pending.size() + samples.size() * 2);
  for (int16_t sample : samples) {
    // Low byte first whatever the host's byte order: -2 becomes FE FF.
    auto bits = static_cast<uint16_t>(sample);
    pending.push_back(static_cast<uint8_t>(bits & 0xFF));
    pending.push_back(static_cast<uint8_t>(bits >> 8));
  }
  std::vector<std::string> chunks;
  size_t taken = 0;
  for (;;) {
    size_t size = state.chunks_cut < kFirstChunkCount ? kFirstChunkBytes : kChunkBytes;
    if (pending.size() - taken < size) break;
    chunks.emplace_back(reinterpret_cast<const char*>(pending.data() + taken), size);
    taken += size;
    ++state.chunks_cut;
  }
  // One erase after the loop moves the remainder once, not once per chunk.
  pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(taken));
  return chunks;
}

std::string build_volc_audio_frame(std::string_view chunk) {
  return build_volc_frame(2, 0, 0, gzip_compress(chunk));
}

void queue_volc_audio(VolcStreamContext& context, std::span<const int16_t> samples) {
  if (context.stream_failed->load()) return;
  std::vector<std::string> chunks;
  std::vector<VolcFrameTicket> tickets;
  {
    std::lock_guard lock(context.live_state->mutex);
    auto& state = context.live_state->state;
    if (!state.active) return;
    chunks = cut_volc_chunks(state, samples);
    if (!state.frame_sender) return;  // cut and counted, but nowhere to go
    // Places in line are taken while the chunks are cut, so a second producer racing
    // with this one cannot get its frames out ahead of these.
    tickets.reserve(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) tickets.push_back(state.frame_sender->reserve());
  }
  // Compression runs outside the lock; the reserved tickets already fix the order.
  for (size_t i = 0; i < chunks.size(); ++i) tickets[i].fill(VolcFrame{build_volc_audio_frame(chunks[i])});
}

}  // namespace vl::volc
