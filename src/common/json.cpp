/*
 * Wraps nlohmann JSON so that bad input yields replacement characters or nullopt instead of
 * exceptions, and makes outside text fit to keep. One UTF-8 step serves both the validity check
 * and the sanitiser. Redaction feeds clipping, which sanitises first so that its cut falls in
 * well-formed text.
 */
#include "common/json.hpp"

#include <algorithm>
#include <vector>

namespace vl {

std::string json_dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_dump(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Json> json_parse(std::string_view text) {
  // The last argument turns exceptions off; a syntax error then comes back as a discarded value.
  Json out = Json::parse(text, nullptr, false);
  if (out.is_discarded()) return std::nullopt;
  return out;
}

bool json_nested_deeper_than(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped character cannot end the string
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Depth is unsigned, so a stray closer at zero is ignored by the test above instead of
      // wrapping round.
      --depth;
    }
  }
  return false;
}

namespace {
// Length of the well-formed sequence starting at s[i], or 0 when it is ill-formed.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  // Bounds of the second byte, narrowed for four lead bytes: E0 and F0 would otherwise admit
  // overlong forms, ED surrogates (ED A0 80 is U+D800), and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) { n = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) { n = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) { n = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) { n = 4; hi = 0x8F; }
  else return 0;
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}
}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips a single byte, so a valid character right after a bad lead survives; a cut-off E2 80
      // gives two U+FFFD, and the text may grow threefold.
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string clip_outside_text(std::string_view text, std::size_t max_bytes) {
  std::string out = sanitize_utf8(text);
  if (out.size() <= max_bytes) return out;
  constexpr std::string_view kEllipsis = "\u2026";
  // With max_bytes 10, 7 bytes may stay; if byte 7 continues a character begun at byte 6, the cut
  // moves back to 6 and the result is 9 bytes.
  std::size_t end = max_bytes > kEllipsis.size() ? max_bytes - kEllipsis.size() : 0;
  // Back up over continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
  out.resize(end);
  // A limit below the ellipsis's three bytes gives an empty string.
  if (kEllipsis.size() <= max_bytes) out += kEllipsis;
  return out;
}

std::string peer_text(std::string_view text, std::initializer_list<std::string_view> secrets, std::size_t max_bytes) {
  constexpr std::string_view kWhite = " \t\r\n\f\v";
  constexpr std::string_view kHidden = "***";
  std::vector<std::string_view> hidden;
  for (std::string_view secret : secrets) {
    const auto first = secret.find_first_not_of(kWhite);
    if (first == std::string_view::npos) continue;
    secret = secret.substr(first, secret.find_last_not_of(kWhite) - first + 1);
    if (secret.size() >= kMinHiddenSecretBytes) hidden.push_back(secret);
  }
  // One pass, ended once the result is sure to be cut, so a peer that repeats a key all
  // through a long body costs no more than a short one.
  std::string out;
  for (std::size_t i = 0; i < text.size() && out.size() <= max_bytes + kHidden.size();) {
    const auto found = std::find_if(hidden.begin(), hidden.end(), [&](std::string_view s) { return text.substr(i).starts_with(s); });
    if (found == hidden.end()) {
      out += text[i++];
    } else {
      out += kHidden;
      i += found->size();
    }
  }
  // Clipping comes after hiding, so a key lying across the limit is replaced whole and not left as
  // a readable stump.
  return clip_outside_text(out, max_bytes);
}

}  // namespace vl
