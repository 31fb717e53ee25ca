// Small Unicode text helpers of the state: trimming by the White_Space property, counting
// scalar values, ASCII lower-casing for the URL tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vl::state {

// `text` without Unicode white space (ICU White_Space) at either end. Invalid UTF-8 stops
// the trim at the bad byte; never fails.
std::string_view trim_unicode(std::string_view text);

// Number of Unicode scalar values; each ill-formed byte counts as one (it becomes U+FFFD).
std::size_t count_scalars(std::string_view text);

// ASCII lower-case copy; other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace vl::state
