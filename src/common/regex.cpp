/*
 * Wraps PCRE2 around one matching loop, replace_each, which walks the text and asks a callback
 * what to do with each match. replace_all supplies a callback that expands group references, and
 * for_each_match one that only reports offsets and changes nothing. Copies of a Regex share one
 * compiled pattern, while the match data belongs to each call, so a Match must not be kept after
 * its callback returns.
 */
#include "common/regex.hpp"

// Must come before pcre2.h, which uses it to map the unsuffixed names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <vector>

namespace vl::polish {

// Owns the compiled pattern and frees it with the last Regex that shares it. Keep it behind the
// shared_ptr: a copied Code would free the same pattern twice.
struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

namespace {

struct MatchDataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

bool is_ref_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

}  // namespace

std::optional<Regex> Regex::compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (!code) return std::nullopt;
  auto holder = std::make_shared<Code>();
  holder->code = code;
  return Regex(std::move(holder));
}

Regex Regex::fixed(std::string_view pattern) {
  auto regex = compile(pattern);
  if (!regex) {
    spdlog::critical("Regex::fixed: pattern does not compile: {}", pattern);
    std::abort();
  }
  return std::move(*regex);
}

std::string Regex::replace_each(std::string_view text, const Decide& decide) const {
  std::unique_ptr<pcre2_match_data, MatchDataFree> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr));
  if (!data) return std::string(text);
  std::string out;
  size_t copied = 0;  // text before this offset is already in `out`
  size_t start = 0;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  uint32_t options = 0;
  while (start <= text.size()) {
    // The whole subject is passed with a start offset, not a shortened view, so look-behind and \b
    // still see the text before `start`.
    int rc = pcre2_match(code_->code, subject, text.size(), start, options, data.get(), nullptr);
    if (rc < 0) break;  // no more matches, or the text is not valid UTF-8
    options = PCRE2_NO_UTF_CHECK;  // checked once by the first call
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    size_t begin = ov[0], end = ov[1];
    // A declined match leaves `copied` alone, so its text goes out with the next append. Replacing
    // \d by # in "a1b2" appends "a#", then "b#", with `copied` at 2 and then 4.
    if (auto replacement = decide(Match{text, ov, rc})) {
      out.append(text.substr(copied, begin - copied));
      out += *replacement;
      copied = end;
    }
    // Without the extra step an empty match would repeat forever. For x* on a two-byte character,
    // `start` goes from 0 to 1, then past the continuation byte to 2; the empty match there sets
    // it to 3 and ends the loop.
    if (end > begin) {
      start = end;
    } else {  // an empty match: step over one whole character
      start = end + 1;
      while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    }
  }
  if (copied == 0 && out.empty()) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// `groups` is one more than the highest group that matched. When (a)|(b)|(c) matches "b" it is 3:
// group 1 is unset, group 3 is out of range, and both read as empty.
std::string_view Regex::Match::group(int n) const {
  if (n < 0 || n >= groups || ovector[2 * n] == PCRE2_UNSET) return {};
  return subject.substr(ovector[2 * n], ovector[2 * n + 1] - ovector[2 * n]);
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  return replace_each(text, [&](const Match& match) -> std::optional<std::string> {
    std::string out;
    for (size_t i = 0; i < replacement.size(); ++i) {
      char c = replacement[i];
      if (c != '$' || i + 1 >= replacement.size() || !is_ref_char(replacement[i + 1])) {
        out += c;
        continue;
      }
      size_t j = i + 1;
      while (j < replacement.size() && is_ref_char(replacement[j])) ++j;
      // Takes the longest run of reference characters, so "$1x" names "1x" and inserts nothing.
      // The limit of three digits keeps std::stoi within range.
      std::string_view name = replacement.substr(i + 1, j - i - 1);
      i = j - 1;
      // A reference that is not a group number names no group and inserts nothing.
      if (name.size() <= 3 && name.find_first_not_of("0123456789") == std::string_view::npos)
        out.append(match.group(std::stoi(std::string(name))));
    }
    return out;
  });
}

// Working byte by byte is sound because the listed characters are ASCII and no byte of a
// multi-byte UTF-8 character equals one.
std::string Regex::escape(std::string_view text) {
  static constexpr std::string_view kMeta = "#$&()*+-.?[\\]^{|}~";
  std::string out;
  for (char c : text) {
    if (kMeta.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace vl::polish
