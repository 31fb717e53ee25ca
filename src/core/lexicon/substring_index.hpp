// A byte-trigram index over one text, so that thousands of "does the text contain this?"
// questions (one per lexicon term and alias) each cost a binary search instead of a scan.
// A bitmap of the trigrams present answers most "no"s before the search: a needle whose
// first, middle or last trigram the text lacks cannot occur in it.
// Holds offsets only: pass the same text to every query. Read-only after construction.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace vl::lexicon {

class SubstringIndex {
 public:
  SubstringIndex() = default;
  explicit SubstringIndex(std::string_view text) {
    if (text.size() < 3) return;
    grams_.reserve(text.size() - 2);
    present_.assign(kBitmapWords, 0);
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
      const std::uint32_t key = trigram(text.data() + i);
      grams_.push_back(Gram{key, static_cast<std::uint32_t>(i)});
      const std::uint32_t bit = bucket(key);
      present_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    std::sort(grams_.begin(), grams_.end());
  }

  // Whether `needle` occurs in `text` (the text this index was built from) as a byte run.
  bool contains(std::string_view text, std::string_view needle) const {
    if (needle.empty()) return true;
    if (needle.size() > text.size()) return false;
    // Three bytes make one CJK character: fewer shared keys than two would give.
    if (needle.size() < 3) return text.find(needle) != std::string_view::npos;
    const std::size_t last = needle.size() - 3;
    if (!maybe(trigram(needle.data())) || !maybe(trigram(needle.data() + last)) ||
        !maybe(trigram(needle.data() + last / 2)))
      return false;
    const std::uint32_t key = trigram(needle.data());
    auto it = std::lower_bound(grams_.begin(), grams_.end(), Gram{key, 0});
    for (; it != grams_.end() && it->key == key; ++it)
      if (it->pos + needle.size() <= text.size() &&
          std::memcmp(text.data() + it->pos, needle.data(), needle.size()) == 0)
        return true;
    return false;
  }

 private:
  struct Gram {
    std::uint32_t key;
    std::uint32_t pos;
    bool operator<(const Gram& o) const { return key != o.key ? key < o.key : pos < o.pos; }
  };
  static constexpr std::size_t kBitmapBits = 1 << 16;
  static constexpr std::size_t kBitmapWords = kBitmapBits / 64;
  static std::uint32_t bucket(std::uint32_t key) {
    return (key * 2654435761u) >> 16;  // multiplicative hash onto 16 bits
  }
  bool maybe(std::uint32_t key) const {
    const std::uint32_t bit = bucket(key);
    return (present_[bit / 64] >> (bit % 64)) & 1;
  }
  static std::uint32_t trigram(const char* p) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
           static_cast<unsigned char>(p[2]);
  }
  std::vector<Gram> grams_;
  std::vector<std::uint64_t> present_;  // kBitmapBits bits, one per trigram bucket
};

}  // namespace vl::lexicon
