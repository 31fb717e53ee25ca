// The character -> pinyin table generated at build time from Unihan (tools/gen_pinyin_table.py):
// one default toneless reading per character, ü kept as U+00FC. Internal to the lexicon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vl::lexicon {

namespace pinyin_data {
struct SparseReading {
  std::uint32_t code_point;
  std::uint16_t syllable;
};
// Syllable 0 is the empty text (no reading).
extern const std::string_view kSyllables[];
extern const std::size_t kSyllableCount;
// Syllable per code point from U+3400 to U+9FFF.
extern const std::uint16_t kDirect[];
// Every other code point with a reading, sorted by code point.
extern const SparseReading kSparse[];
extern const std::size_t kSparseCount;
}  // namespace pinyin_data

// The toneless reading of `c`, or the empty view when the table does not know it.
std::string_view pinyin_reading(char32_t c);

}  // namespace vl::lexicon
