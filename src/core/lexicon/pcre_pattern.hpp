// A compiled PCRE2 pattern (UTF + UCP, so \b and \w know Chinese) and a walk over its
// successive non-overlapping matches. Internal to the lexicon; a compiled pattern is
// read-only and may be shared between threads.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace vl::lexicon {

class PcrePattern {
 public:
  // Compiles `pattern`; valid() is false when it does not compile.
  explicit PcrePattern(std::string_view pattern);
  bool valid() const { return code_ != nullptr; }

  // Whether the whole of `text` (valid UTF-8) matches.
  bool matches_whole(std::string_view text) const;

  // Calls `on_match(group1)` for the successive non-overlapping matches in `text` (valid
  // UTF-8) from its start, at most `limit` of them. Group 1 is empty when it did not take part.
  template <class OnMatch>
  void for_each_match(std::string_view text, std::size_t limit, OnMatch&& on_match) const {
    if (!code_) return;
    MatchData data(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    if (!data) return;
    PCRE2_SIZE start = 0;
    for (std::size_t seen = 0; seen < limit && start <= text.size(); ++seen) {
      int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                           start, PCRE2_NO_UTF_CHECK, data.get(), nullptr);
      if (rc < 0) return;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
      std::string_view group;
      if (rc >= 2 && ov[2] != PCRE2_UNSET) group = text.substr(ov[2], ov[3] - ov[2]);
      on_match(group);
      if (ov[1] == ov[0]) {
        // An empty match: step over one whole character so the walk always advances.
        start = ov[1] + 1;
        while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
          ++start;
      } else {
        start = ov[1];
      }
    }
  }

 private:
  struct CodeFree {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
  };
  struct DataFree {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
  };
  using MatchData = std::unique_ptr<pcre2_match_data, DataFree>;
  std::unique_ptr<pcre2_code, CodeFree> code_;
};

}  // namespace vl::lexicon
