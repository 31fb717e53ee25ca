// Regular expressions of the text rules: PCRE2 with UTF and UCP (Unicode \d \s \w \b),
// leftmost-first, every non-overlapping match from left to right. A compiled pattern is
// read-only and may be shared between threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vl::polish {

class Regex {
 public:
  // nullopt when the pattern does not compile.
  static std::optional<Regex> compile(std::string_view pattern);
  // For fixed patterns: aborts when the pattern does not compile (a programming error).
  static Regex fixed(std::string_view pattern);

  // Every match replaced by `replacement`, in which "$1"... stand for groups; a reference
  // ends at the first character that is not an ASCII letter, digit or underscore.
  // Text that is not valid UTF-8 comes back unchanged.
  std::string replace_all(std::string_view text, std::string_view replacement) const;

  // One match: byte offsets into the subject, group 0 the whole match.
  struct Match {
    std::string_view subject;
    const size_t* ovector;
    int groups;  // groups that took part, 0 included
    size_t begin() const { return ovector[0]; }
    size_t end() const { return ovector[1]; }
    // The text of group `n`; empty when it did not take part.
    std::string_view group(int n) const;
  };

  // Every match offered to `decide`, which returns the replacement or nullopt to keep the
  // match as it is.
  using Decide = std::function<std::optional<std::string>(const Match& match)>;
  std::string replace_each(std::string_view text, const Decide& decide) const;

  // The byte ranges [begin, end) of every match.
  template <class F>
  void for_each_match(std::string_view text, F&& f) const {
    replace_each(text, [&](const Match& m) -> std::optional<std::string> {
      f(m.begin(), m.end());
      return std::nullopt;
    });
  }

  // `text` with every character that has a meaning in a pattern escaped.
  static std::string escape(std::string_view text);

 private:
  struct Code;
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

}  // namespace vl::polish
