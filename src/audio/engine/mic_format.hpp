// The capture stream's buffers turned into what the per-buffer processing takes: 32-bit
// floats, mixed down to one channel. One data callback per sample format of the stream.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "audio/engine/mic_buffer.hpp"

namespace vl::engine {

// Interleaved samples to mono: fewer than two channels copy unchanged; otherwise each whole
// frame becomes the sum of its samples times 1/channels (single precision) and an incomplete
// frame at the end is dropped.
std::vector<float> downmix_to_mono(std::span<const float> interleaved, uint16_t channels);

// Sample conversion: s × 2^-15 for signed 16-bit, (u − 32768) × 2^-15 for unsigned 16-bit.
std::vector<float> pcm16_to_float(std::span<const int16_t> samples);
std::vector<float> upcm16_to_float(std::span<const uint16_t> samples);

// The data callbacks: convert, downmix, hand to process_mic_buffer. Audio thread.
void on_mic_data_f32(const MicBufferContext& context, uint16_t channels, std::span<const float> data);
void on_mic_data_i16(const MicBufferContext& context, uint16_t channels, std::span<const int16_t> data);
void on_mic_data_u16(const MicBufferContext& context, uint16_t channels, std::span<const uint16_t> data);

}  // namespace vl::engine
