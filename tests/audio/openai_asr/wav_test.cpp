/*
 * Checks the WAV encoder byte by byte: the fixed header fields, the two size fields that depend on
 * the sample count, and the little-endian samples.
 */
#include <gtest/gtest.h>

#include "audio/openai_asr/wav.hpp"

namespace vl::openai_asr {
namespace {

// Reads a little-endian value. The uint8_t casts stop bytes from 0x80 up from being sign-extended.
uint32_t u32_at(const std::string& b, size_t at) {
  return uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8) | (uint8_t(b[at + 2]) << 16) | (uint32_t(uint8_t(b[at + 3])) << 24);
}

TEST(Wav, HeaderAndSamples) {
  // The explicit length is needed because the text contains zero bytes; it ends just before the
  // data size.
  const std::string header_without_sizes = std::string("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data", 40);
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
    std::string data;
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"1, -1, 256", {1, -1, 256}, std::string("\x01\x00\xFF\xFF\x00\x01", 6)},
      {"extremes", {-32768, 32767}, std::string("\x00\x80\xFF\x7F", 4)},
  };
  for (const auto& c : cases) {
    auto wav = encode_wav_pcm16(c.samples);
    ASSERT_EQ(wav.size(), 44 + 2 * c.samples.size()) << c.name;
    // The RIFF size leaves out its first 8 bytes: three samples give 36 + 6 = 42 in a 50-byte
    // file.
    EXPECT_EQ(u32_at(wav, 4), 36 + c.data.size()) << c.name;
    EXPECT_EQ(u32_at(wav, 40), c.data.size()) << c.name;
    std::string header = wav.substr(0, 40);
    header.replace(4, 4, std::string(4, '\0'));
    EXPECT_EQ(header, header_without_sizes) << c.name;
    EXPECT_EQ(wav.substr(44), c.data) << c.name;
  }
}

}  // namespace
}  // namespace vl::openai_asr
