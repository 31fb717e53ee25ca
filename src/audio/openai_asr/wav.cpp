#include "audio/openai_asr/wav.hpp"

namespace vl::openai_asr {
namespace {

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
  put16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace

std::string encode_wav_pcm16(std::span<const int16_t> samples) {
  // Sizes are 32-bit fields: longer recordings wrap, as the format allows no more.
  auto data_size = static_cast<uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + samples.size() * 2);
  out += "RIFF";
  put32(out, 36 + data_size);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // mono
  put32(out, 16000);
  put32(out, 32000);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, data_size);
  for (int16_t sample : samples) put16(out, static_cast<uint16_t>(sample));
  return out;
}

}  // namespace vl::openai_asr
