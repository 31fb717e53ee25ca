#include "audio/openai_asr/wav.hpp"

#include <bit>
#include <cstring>

namespace vl::openai_asr {
namespace {

char* put16(char* out, uint16_t v) {
  out[0] = static_cast<char>(v & 0xFF);
  out[1] = static_cast<char>(v >> 8);
  return out + 2;
}
char* put32(char* out, uint32_t v) { return put16(put16(out, static_cast<uint16_t>(v & 0xFFFF)), static_cast<uint16_t>(v >> 16)); }

}  // namespace

std::string encode_wav_pcm16(std::span<const int16_t> samples) {
  // Sizes are 32-bit fields: longer recordings wrap, as the format allows no more.
  auto data_size = static_cast<uint32_t>(samples.size() * 2);
  std::string out(44 + samples.size() * 2, '\0');
  char* p = out.data();
  std::memcpy(p, "RIFF", 4);
  p = put32(p + 4, 36 + data_size);
  std::memcpy(p, "WAVEfmt ", 8);
  p = put32(p + 8, 16);
  p = put16(p, 1);  // PCM
  p = put16(p, 1);  // mono
  p = put32(p, 16000);
  p = put32(p, 32000);
  p = put16(p, 2);
  p = put16(p, 16);
  std::memcpy(p, "data", 4);
  p = put32(p + 4, data_size);
  // The samples in one block: they are little-endian in memory already on such hosts.
  if constexpr (std::endian::native == std::endian::little) {
    if (!samples.empty()) std::memcpy(p, samples.data(), samples.size() * 2);
  } else {
    for (int16_t sample : samples) p = put16(p, static_cast<uint16_t>(sample));
  }
  return out;
}

}  // namespace vl::openai_asr
