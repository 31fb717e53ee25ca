// Audio of a streaming dictation on its way to the service: 16 kHz mono 16-bit samples
// are cut into chunks (60 ms for the first three of a session, then 100 ms), each
// gzip-compressed into its own audio frame. Never waits for the network.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "audio/volc_asr/volc_stream.hpp"

namespace vl::volc {

inline constexpr size_t kFirstChunkBytes = 1920;  // 60 ms
inline constexpr size_t kChunkBytes = 3200;       // 100 ms
inline constexpr uint64_t kFirstChunkCount = 3;

// Appends `samples` to the record's pending bytes and cuts every whole chunk from the
// front, counting them. Caller holds the live lock.
std::vector<std::string> cut_volc_chunks(VolcStreamState& state, std::span<const int16_t> samples);

// The audio frame of one chunk (begins 11 20 01 00).
std::string build_volc_audio_frame(std::string_view chunk);

// Queues samples while the feed is open and the session has not failed; frames leave in
// the order they were cut. Capture thread or the dictation's starting thread.
void queue_volc_audio(VolcStreamContext& context, std::span<const int16_t> samples);

}  // namespace vl::volc
