// In-memory WAV files for OpenAI-compatible uploads: a 44-byte RIFF/WAVE header that
// always declares 16 kHz, mono, 16-bit PCM, followed by the samples as given.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vl::openai_asr {

// A new WAV file of 44 + 2·n bytes; the caller owns it. Pure; any thread.
std::string encode_wav_pcm16(std::span<const int16_t> samples);

}  // namespace vl::openai_asr
