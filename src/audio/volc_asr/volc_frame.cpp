/*
 * Packs client payloads into binary frames and sorts server frames into an error, a result or
 * something to ignore. build_volc_frame marks its payload as gzip without compressing it, so
 * compression has to happen beforehand. In the other direction read_volc_server_frame inflates the
 * payload, and read_volc_result_text digs the text out of such JSON. The zlib state is kept per
 * thread, so calls on different threads do not share it.
 */
#include "audio/volc_asr/volc_frame.hpp"

#include <zlib.h>

#include <array>

#include "audio/volc_asr/volc_text.hpp"
#include "common/json.hpp"

namespace vl::volc {
namespace {

constexpr int kGzipWindow = 15 + 16;  // deflate window with a gzip wrapper

// The caller must ensure that four bytes exist from `at`. Going through uint8_t stops a byte such
// as 0xFF from being sign-extended; 00 00 01 2C reads as 300.
uint32_t read_be32(std::string_view bytes, size_t at) {
  return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
         (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
}

// A payload marked gzip that does not inflate is used as it stands.
std::string inflate_or_keep(std::string_view payload, bool gzip) {
  if (gzip) {
    if (auto inflated = gzip_decompress(payload)) return std::move(*inflated);
  }
  return std::string(payload);
}

// One compressor and one decompressor per thread, reset for every member: setting a
// stream up allocates and clears a few hundred kilobytes, which cost a hundred times the
// compression of a 100 ms chunk itself.
struct Deflater {
  z_stream stream{};
  // Relies on stream being declared first and zeroed, which selects zlib's default allocators. If
  // this fails, ready is false and gzip_compress returns an empty string.
  bool ready = deflateInit2(&stream, 1, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
};
struct Inflater {
  z_stream stream{};
  bool ready = inflateInit2(&stream, kGzipWindow) == Z_OK;
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
};

}  // namespace

std::string gzip_compress(std::string_view data) {
  thread_local Deflater deflater;
  if (!deflater.ready || deflateReset(&deflater.stream) != Z_OK) return {};
  z_stream& stream = deflater.stream;
  // deflateBound covers the worst case, so one deflate call with Z_FINISH can complete the member.
  // Empty input still gives a non-empty gzip member, so an empty return means failure.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&stream, Z_FINISH);
  out.resize(out.size() - stream.avail_out);
  return rc == Z_STREAM_END ? out : std::string{};
}

std::optional<std::string> gzip_decompress(std::string_view data, size_t limit) {
  thread_local Inflater inflater;
  if (!inflater.ready || inflateReset(&inflater.stream) != Z_OK) return std::nullopt;
  z_stream& stream = inflater.stream;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 16384> block;
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(block.data());
    stream.avail_out = static_cast<uInt>(block.size());
    rc = inflate(&stream, Z_NO_FLUSH);
    size_t produced = block.size() - stream.avail_out;
    // Checked before appending, so out never grows past limit, however far a small input expands.
    if (out.size() + produced > limit) return std::nullopt;
    out.append(block.data(), produced);
    // Output room left but no input: the member is truncated.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0)) break;
  }
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::string build_volc_frame(uint8_t message_type, uint8_t flags, uint8_t serialization,
                             std::string_view payload) {
  std::string frame;
  frame.reserve(8 + payload.size());
  uint32_t size = static_cast<uint32_t>(payload.size());
  frame.push_back(char(0x11));
  // Two 4-bit fields share a byte: type 1 with flags 2 gives 0x12. Higher bits of either argument
  // are masked off.
  frame.push_back(char(((message_type & 0x0F) << 4) | (flags & 0x0F)));
  frame.push_back(char(((serialization & 0x0F) << 4) | 0x01));
  frame.push_back(char(0x00));
  frame.push_back(char(size >> 24));
  frame.push_back(char(size >> 16));
  frame.push_back(char(size >> 8));
  frame.push_back(char(size));
  frame.append(payload);
  return frame;
}

std::optional<uint8_t> volc_message_type(std::string_view message) {
  if (message.size() < 8) return std::nullopt;
  return uint8_t(uint8_t(message[1]) >> 4);
}

std::optional<std::string> volc_error_message(std::string_view message) {
  if (message.size() < 12) return std::nullopt;
  size_t size = read_be32(message, 8);
  // The size sits at byte 8 and the text starts at 12. A declared size beyond the end is cut to
  // what arrived: 20 bytes declaring 100 give 8.
  std::string_view raw = message.substr(12, std::min(message.size() - 12, size));
  std::string text = inflate_or_keep(raw, (uint8_t(message[2]) & 0x0F) == 1);
  if (!vl::is_valid_utf8(text) || is_blank(text)) return std::nullopt;
  return text;
}

VolcServerFrame read_volc_server_frame(std::string_view message) {
  if (message.size() < 8) return VolcIgnored{};
  uint8_t type = uint8_t(message[1]) >> 4;
  uint8_t flags = uint8_t(message[1]) & 0x0F;
  uint8_t serialization = uint8_t(message[2]) >> 4;
  bool gzip = (uint8_t(message[2]) & 0x0F) == 1;
  // Errors are taken before the flags and size matter, so a message of 8 to 11 bytes still yields
  // an error, with kServerErrorText.
  if (type == 15) {
    return VolcServerError{volc_error_message(message).value_or(kServerErrorText)};
  }
  bool final = flags == 2 || flags == 3;
  // Flags 1 to 3 mean four more bytes before the size, so the size is read at 8 and the payload at
  // 12; otherwise at 4 and 8.
  size_t offset = (flags >= 1 && flags <= 3) ? 12 : 8;
  if (message.size() < offset) {
    // A final frame too short to hold its size is still reported, without a payload, so the end of
    // the results is not missed.
    if (final) return VolcResult{true, std::nullopt, serialization};
    return VolcIgnored{};
  }
  size_t size = read_be32(message, offset - 4);
  if (size == 0) {
    if (final) return VolcResult{true, std::nullopt, serialization};
    return VolcIgnored{};
  }
  std::string_view raw = message.substr(offset, std::min(message.size() - offset, size));
  return VolcResult{final, inflate_or_keep(raw, gzip), serialization};
}

std::optional<VolcResultText> read_volc_result_text(std::string_view json) {
  auto parsed = vl::json_parse(json);
  if (!parsed) return std::nullopt;
  static const vl::Json::json_pointer text_pointer("/result/text");
  static const vl::Json::json_pointer utterances_pointer("/result/utterances");
  if (!parsed->contains(text_pointer)) return std::nullopt;
  const auto& text = (*parsed)[text_pointer];
  // A missing or non-string text gives nullopt, while an empty string still counts as a result.
  if (!text.is_string()) return std::nullopt;
  VolcResultText out{std::string(trim_white(text.get_ref<const std::string&>())), false};
  if (parsed->contains(utterances_pointer)) {
    const auto& utterances = (*parsed)[utterances_pointer];
    if (utterances.is_array() && !utterances.empty()) {
      // Only the last utterance decides; a missing or non-boolean flag leaves definite false.
      const auto& last = utterances.back();
      if (last.is_object()) {
        auto definite = last.find("definite");
        if (definite != last.end() && definite->is_boolean()) out.definite = definite->get<bool>();
      }
    }
  }
  return out;
}

}  // namespace vl::volc
