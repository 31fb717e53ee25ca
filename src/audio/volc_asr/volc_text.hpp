// Text helpers of the recognition clients, on the lexicon's Unicode helpers: white space
// trimming and scalar counts as the services count characters (a Chinese character or an
// emoji is one).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/text_util.hpp"

namespace vl::volc {

// `text` without leading and trailing Unicode white space (U+3000 included).
inline std::string_view trim_white(std::string_view text) { return lexicon::trim_white_space(text); }
inline bool is_blank(std::string_view text) { return trim_white(text).empty(); }
inline size_t scalar_count(std::string_view text) { return lexicon::char_count(text); }
inline std::string to_lower_unicode(std::string_view text) { return lexicon::unicode_lower(text); }
// The last `count` scalar values of UTF-8 text.
std::string_view last_scalars(std::string_view text, size_t count);

}  // namespace vl::volc
