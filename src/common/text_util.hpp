// Text helpers the lexicon shares: Unicode trimming and counting, ASCII-only case folding for
// "same term", full Unicode lower-casing. All pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vl::lexicon {

// The code points of UTF-8 text; an ill-formed sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);
// UTF-8 text of code points.
std::string encode_utf8(std::u32string_view text);

// True for characters with the Unicode White_Space property (U+3000 and U+00A0 included).
bool is_white_space(char32_t c);
// `text` without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);
std::u32string_view trim_white_space(std::u32string_view text);

// Number of Unicode scalar values.
std::size_t char_count(std::string_view text);

// A-Z turned into a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);
// Same length in bytes and equal after folding only A-Z: the lexicon's notion of one term.
bool same_term(std::string_view a, std::string_view b);

// Full Unicode lower-casing (root locale).
std::string unicode_lower(std::string_view text);

// Distinct texts (exact comparison) in ascending byte order.
std::vector<std::string> alias_union(std::vector<std::string> first,
                                     const std::vector<std::string>& second);

}  // namespace vl::lexicon
