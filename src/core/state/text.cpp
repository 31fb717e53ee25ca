/*
 * Counts Unicode scalars and forwards trimming and lower-casing to the shared text helpers.
 */
#include "core/state/text.hpp"

#include <algorithm>
#include <cstdint>

#include "common/json.hpp"
#include "common/text_util.hpp"

namespace vl::state {

std::string_view trim_unicode(std::string_view text) { return lexicon::trim_white_space(text); }

std::size_t count_scalars(std::string_view text) {
  if (is_valid_utf8(text))
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char ch) {
      // Continuation bytes look like 10xxxxxx; skipping them counts one lead byte per scalar, so
      // "é" (C3 A9) counts as 1.
      return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    }));
  return count_scalars(sanitize_utf8(text));
}

std::string ascii_lower(std::string_view text) { return lexicon::ascii_lower(text); }

}  // namespace vl::state
