// A byte-trigram index over one text, so that thousands of "does the text contain this?"
// questions (one per lexicon term and alias) each cost a binary search instead of a scan.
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
    for (std::size_t i = 0; i + 2 < text.size(); ++i)
      grams_.push_back(Gram{trigram(text.data() + i), static_cast<std::uint32_t>(i)});
    std::sort(grams_.begin(), grams_.end());
  }

  // Whether `needle` occurs in `text` (the text this index was built from) as a byte run.
  bool contains(std::string_view text, std::string_view needle) const {
    if (needle.empty()) return true;
    if (needle.size() > text.size()) return false;
    // Three bytes make one CJK character: fewer shared keys than two would give.
    if (needle.size() < 3) return text.find(needle) != std::string_view::npos;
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
  static std::uint32_t trigram(const char* p) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
           static_cast<unsigned char>(p[2]);
  }
  std::vector<Gram> grams_;
};

}  // namespace vl::lexicon
