// The streaming service's binary frame: a 4-byte header (0x11, type|flags,
// serialization|compression, 0), a big-endian size and the payload. Client frames are
// always gzip-compressed; server frames are classified by read_volc_server_frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vl::volc {

// Bound on what one server payload may inflate to: a hostile frame cannot exhaust memory.
inline constexpr size_t kGunzipLimit = 16u << 20;
inline constexpr const char* kServerErrorText = "Seed-ASR server error";

// One gzip member of `data` (level 1: frames are small and latency matters).
std::string gzip_compress(std::string_view data);
// The inflated bytes of one gzip member, or nullopt when `data` is not a complete valid
// member or would inflate past `limit`.
std::optional<std::string> gzip_decompress(std::string_view data, size_t limit = kGunzipLimit);

// A client frame around an already-compressed payload; nibble values 0..15.
std::string build_volc_frame(uint8_t message_type, uint8_t flags, uint8_t serialization,
                             std::string_view payload);

struct VolcIgnored {};
struct VolcServerError {
  std::string text;  // the service's message exactly as sent, or kServerErrorText
};
struct VolcResult {
  bool final = false;
  std::optional<std::string> payload;  // decompressed when marked gzip
  uint8_t serialization = 0;           // 1 = JSON
};
using VolcServerFrame = std::variant<VolcIgnored, VolcServerError, VolcResult>;

// Classifies one binary message of the service. Never fails; any byte string is accepted.
VolcServerFrame read_volc_server_frame(std::string_view message);

// The server's message type nibble, or nullopt for a message under 8 bytes.
std::optional<uint8_t> volc_message_type(std::string_view message);

// Payload of an error frame (bytes 12.., cut to what is present, gunzipped when marked):
// the text when it is valid UTF-8 and not blank, else nullopt.
std::optional<std::string> volc_error_message(std::string_view message);

// The text and definite flag of a result's JSON payload: "/result/text" trimmed, and the
// "definite" of the last of "/result/utterances" (false when absent). nullopt when the
// payload is no JSON or "/result/text" is no string.
struct VolcResultText {
  std::string text;
  bool definite = false;
};
std::optional<VolcResultText> read_volc_result_text(std::string_view json);

}  // namespace vl::volc
