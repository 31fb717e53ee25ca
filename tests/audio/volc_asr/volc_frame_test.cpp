/*
 * Checks the binary framing in both directions: the bytes build_volc_frame puts before a payload,
 * the gzip helpers with their size limit, and how read_volc_server_frame sorts a message into an
 * error, a result or something to ignore. The classification tests assemble messages by hand with
 * bytes() and two local lambdas, then flatten the parsed variant to one string through describe(),
 * so a table row states the whole outcome in a single comparison.
 */
#include <gtest/gtest.h>

#include "audio/volc_asr/volc_frame.hpp"
#include "volc_test_support.hpp"

namespace vl::volc {
namespace {

// Takes ints so that the tables can write 0xF0 without a narrowing error. Zero bytes stay in the
// result, where a string built from a plain C literal would stop at the first one.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The second byte packs type and flags as two nibbles, so type 2 with flags 2 gives 0x22; the
// third has serialization in its high nibble. Bytes 4 to 7 are the payload length, high byte
// first: 300 is 0x012C, hence 0x01, 0x2C.
TEST(VolcFrame, ClientFrameHeaderAndSize) {
  struct Case {
    const char* name;
    uint8_t type, flags, serialization;
    size_t payload;
    std::string head;  // first 8 bytes
  };
  const Case cases[] = {
      {"full request", 1, 0, 1, 0, bytes({0x11, 0x10, 0x11, 0, 0, 0, 0, 0})},
      {"audio", 2, 0, 0, 300, bytes({0x11, 0x20, 0x01, 0, 0, 0, 0x01, 0x2C})},
      {"last audio", 2, 2, 0, 5, bytes({0x11, 0x22, 0x01, 0, 0, 0, 0, 5})},
  };
  for (const auto& c : cases) {
    std::string payload(c.payload, 'x');
    auto frame = build_volc_frame(c.type, c.flags, c.serialization, payload);
    EXPECT_EQ(frame.size(), 8 + c.payload) << c.name;
    EXPECT_EQ(frame.substr(0, 8), c.head) << c.name;
    EXPECT_EQ(frame.substr(8), payload) << c.name;
  }
}

TEST(VolcFrame, GzipRoundTripAndBounds) {
  std::string text = "你好，世界 hello";
  EXPECT_EQ(gzip_decompress(gzip_compress(text)), text);
  EXPECT_EQ(gzip_decompress(gzip_compress("")), "");
  auto packed = gzip_compress(std::string(1000, 'a'));
  // A gzip member ends in 8 bytes of checksum and length. Cutting 6 leaves the compressed data
  // whole, so only a check of the trailer can notice the loss.
  EXPECT_FALSE(gzip_decompress(packed.substr(0, packed.size() - 6))) << "truncated member";
  EXPECT_FALSE(gzip_decompress("plain text")) << "no gzip header";
  // A small member that inflates past the bound is refused instead of exhausting memory.
  auto bomb = gzip_compress(std::string(kGunzipLimit + 1, '\0'));
  // The packed form is small, so the refusal below must come from the inflated size, one byte over
  // the limit.
  EXPECT_LT(bomb.size(), 1u << 20);
  EXPECT_FALSE(gzip_decompress(bomb));
  EXPECT_TRUE(gzip_decompress(gzip_compress(std::string(1 << 20, '\0'))));
}

std::string describe(const VolcServerFrame& frame) {
  if (std::holds_alternative<VolcIgnored>(frame)) return "ignored";
  if (auto* e = std::get_if<VolcServerError>(&frame)) return "error:" + e->text;
  const auto& r = std::get<VolcResult>(frame);
  return std::string(r.final ? "final" : "partial") + ":" + std::to_string(r.serialization) + ":" +
         (r.payload ? *r.payload : "<none>");
}

TEST(VolcFrame, ServerFrameClassification) {
  std::string gz_text = gzip_compress("鉴权失败");
  // Lays out a 4-byte header, a 4-byte code, the size at offset 8 and the text at 12. The size is
  // a separate argument so that a row can announce 100 bytes and deliver 3.
  auto error_with = [](int compression, std::string payload, uint32_t size) {
    std::string f = bytes({0x11, 0xF0, 0x10 | compression, 0, 0, 0, 0, 1});
    for (int s = 24; s >= 0; s -= 8) f.push_back(char(size >> s));
    return f + payload;
  };
  // With size_field_at 8 a 4-byte sequence number goes before the size; any other value leaves the
  // size directly after the header, at offset 4.
  auto result_with = [](int flags, int compression, std::string payload, size_t size_field_at) {
    std::string f = bytes({0x11, 0x90 | flags, 0x10 | compression, 0});
    if (size_field_at == 8) f += bytes({0, 0, 0, 9});  // sequence
    uint32_t size = static_cast<uint32_t>(payload.size());
    for (int s = 24; s >= 0; s -= 8) f.push_back(char(size >> s));
    return f + payload;
  };
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {"7 bytes ignored even as error", bytes({0x11, 0xF0, 0, 0, 0, 0, 0}), "ignored"},
      {"error of 8 bytes", bytes({0x11, 0xF0, 0, 0, 0, 0, 0, 1}), "error:Seed-ASR server error"},
      {"error of 11 bytes", bytes({0x11, 0xF0, 0, 0, 0, 0, 0, 1, 0, 0, 0}), "error:Seed-ASR server error"},
      {"error gzip text", error_with(1, gz_text, static_cast<uint32_t>(gz_text.size())), "error:鉴权失败"},
      {"error plain marked gzip", error_with(1, "quota", 5), "error:quota"},
      {"error size past end", error_with(0, "abc", 100), "error:abc"},
      {"error keeps blanks", error_with(0, "  bad  ", 7), "error:  bad  "},
      {"error blank", error_with(0, " \u3000", 4), "error:Seed-ASR server error"},
      {"error not utf-8", error_with(0, "\xff\xfe", 2), "error:Seed-ASR server error"},
      {"flags 1, 10 bytes", bytes({0x11, 0x91, 0x10, 0, 0, 0, 0, 1, 0, 0}), "ignored"},
      {"flags 2, 10 bytes", bytes({0x11, 0x92, 0x10, 0, 0, 0, 0, 1, 0, 0}), "final:1:<none>"},
      {"flags 3, 10 bytes", bytes({0x11, 0x93, 0x10, 0, 0, 0, 0, 1, 0, 0}), "final:1:<none>"},
      {"flags 0 size at 4", result_with(0, 0, "{}", 4), "partial:1:{}"},
      {"flags 4 like flags 0", result_with(4, 0, "{}", 4), "partial:1:{}"},
      {"flags 1 size at 8", result_with(1, 0, "{}", 8), "partial:1:{}"},
      {"flags 2 final", result_with(2, 1, gzip_compress("{\"a\":1}"), 8), "final:1:{\"a\":1}"},
      {"size 0 partial ignored", result_with(1, 0, "", 8), "ignored"},
      {"size 0 final", result_with(3, 0, "", 8), "final:1:<none>"},
      {"bad gzip kept", result_with(0, 1, "raw", 4), "partial:1:raw"},
      {"serialization kept", bytes({0x11, 0x90, 0x00, 0, 0, 0, 0, 1, 'x'}), "partial:0:x"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(read_volc_server_frame(c.message)), c.expected) << c.name;
}

// The field announces 0x1000, or 4096 bytes, while two follow; the payload is what arrived.
TEST(VolcFrame, ResultSizeFieldLargerThanMessageIsCut) {
  std::string f = bytes({0x11, 0x90, 0x10, 0, 0, 0, 0x10, 0});
  EXPECT_EQ(describe(read_volc_server_frame(f + "{}")), "partial:1:{}");
}

}  // namespace
}  // namespace vl::volc
