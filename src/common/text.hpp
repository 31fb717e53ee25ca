// Text helpers of the polishing code: the lexicon's Unicode helpers under the names used
// here, plus character cuts and the character classes of the spacing rules. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/text_util.hpp"

namespace vl::polish {

using lexicon::char_count;
using lexicon::is_white_space;

// The code points of UTF-8 text; each ill-formed sequence becomes U+FFFD.
inline std::u32string to_code_points(std::string_view text) { return lexicon::decode_utf8(text); }
inline std::string to_utf8(std::u32string_view text) { return lexicon::encode_utf8(text); }
inline std::string to_utf8(char32_t c) { return lexicon::encode_utf8(std::u32string_view(&c, 1)); }
// `text` without White_Space (U+3000 included) at either end.
inline std::string trim(std::string_view text) { return std::string(lexicon::trim_white_space(text)); }
// Full Unicode lower-casing (root locale).
inline std::string lower(std::string_view text) { return lexicon::unicode_lower(text); }

// The first `n` characters of `text`, or all of it.
std::string head_chars(std::string_view text, std::size_t n);
// The last `n` characters of `text`, or all of it.
std::string tail_chars(std::string_view text, std::size_t n);

// U+4E00..U+9FA5, the range the spacing and punctuation rules call Chinese.
inline bool is_cjk_basic(char32_t c) { return c >= 0x4E00 && c <= 0x9FA5; }
inline bool is_ascii_alnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
inline bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace vl::polish
