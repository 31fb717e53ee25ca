/*
 * Turns the buffers of a capture stream into mono floats and hands them to process_mic_buffer.
 * Integer samples are scaled first and mixed afterwards, so a single mixing routine serves the
 * three formats. Nothing is kept between calls: a frame split across two buffers is not rejoined.
 */
#include "audio/engine/mic_format.hpp"

namespace vl::engine {

namespace {
constexpr float kPcm16Scale = 3.0517578125e-05f;  // 2^-15
}

std::vector<float> downmix_to_mono(std::span<const float> interleaved, uint16_t channels) {
  // Zero channels must leave here too: further down the count is a divisor and the loop's step,
  // which would never advance.
  if (channels < 2) return {interleaved.begin(), interleaved.end()};
  const float scale = 1.0f / static_cast<float>(channels);
  std::vector<float> mono;
  mono.reserve(interleaved.size() / channels);
  // Five samples in two channels give frames at 0 and 2; at 4 the frame would need a sixth sample,
  // so the loop ends.
  for (std::size_t frame = 0; frame + channels <= interleaved.size(); frame += channels) {
    float sum = 0.0f;
    for (uint16_t c = 0; c < channels; ++c) sum += interleaved[frame + c];
    mono.push_back(sum * scale);
  }
  return mono;
}

std::vector<float> pcm16_to_float(std::span<const int16_t> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (int16_t s : samples) out.push_back(static_cast<float>(s) * kPcm16Scale);
  return out;
}

std::vector<float> upcm16_to_float(std::span<const uint16_t> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  // Subtracting in int lets the lower half go negative: 0 becomes -1.0, 32768 becomes 0.0 and
  // 65535 ends just under 1.0.
  for (uint16_t u : samples) out.push_back(static_cast<float>(static_cast<int>(u) - 32768) * kPcm16Scale);
  return out;
}

void on_mic_data_f32(const MicBufferContext& context, uint16_t channels, std::span<const float> data) {
  if (channels < 2) {
    process_mic_buffer(context, data);  // a mono stream passes through without a copy
    return;
  }
  process_mic_buffer(context, downmix_to_mono(data, channels));
}

void on_mic_data_i16(const MicBufferContext& context, uint16_t channels, std::span<const int16_t> data) {
  process_mic_buffer(context, downmix_to_mono(pcm16_to_float(data), channels));
}

void on_mic_data_u16(const MicBufferContext& context, uint16_t channels, std::span<const uint16_t> data) {
  process_mic_buffer(context, downmix_to_mono(upcm16_to_float(data), channels));
}

}  // namespace vl::engine
