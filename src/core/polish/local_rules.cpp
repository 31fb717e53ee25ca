/*
 * Applies fixed rewriting rules to a transcript without a model. Spoken line-break commands become
 * newlines, lexicon aliases become their terms, and punctuation is then fitted to the target
 * application. Each step works on the result of the one before, so their order shows in the
 * output. The fixed patterns are built once and shared, while alias patterns are compiled on each
 * call.
 */
#include "core/polish/local_rules.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/regex.hpp"
#include "common/text.hpp"

namespace vl::polish {

namespace {

struct FixedPatterns {
  Regex percent = Regex::fixed(R"(百分之(\d+(?:\.\d+)?))");
  Regex blank_lines = Regex::fixed("[ \\t]*\\n{2,}[ \\t]*");
  // Needs both pairs of stars on one line, with 1 to 80 characters and no star between them, so
  // unpaired stars stay.
  Regex bold = Regex::fixed(R"(\*\*([^\n*]{1,80})\*\*)");
  Regex heading = Regex::fixed("(?m)^#{1,4}[ \\t]+");
  Regex question = Regex::fixed(R"(([\x{4e00}-\x{9fa5}])\s*\?)");
  Regex exclamation = Regex::fixed(R"(([\x{4e00}-\x{9fa5}])\s*!)");
  Regex cjk_then_latin = Regex::fixed(R"(([\x{4e00}-\x{9fa5}])([A-Za-z0-9$¥%]))");
  Regex latin_then_cjk = Regex::fixed(R"(([A-Za-z0-9%])([\x{4e00}-\x{9fa5}]))");
};

const FixedPatterns& fixed_patterns() {
  static const FixedPatterns patterns;  // compiled once, thread-safe initialisation
  return patterns;
}

// Aliases equal to one of these are ignored, since replacing them would rewrite ordinary words.
constexpr std::array<std::string_view, 28> kStopWords{
    "in", "on", "at", "to", "of", "for", "by", "or", "and", "the", "is", "it", "be", "as",
    "do", "go", "no", "so", "up", "us", "we", "my", "me", "he", "hi", "ok", "ai", "ui"};

bool is_stop_word(std::string_view lowered) {
  return std::ranges::find(kStopWords, lowered) != kStopWords.end();
}

std::string replace_all_plain(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement is not scanned again. An empty
  // `from` would match without end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool is_short_latin(std::string_view alias) {
  return alias.size() <= 5 && std::ranges::all_of(alias, [](char c) {
           return c == ' ' || is_ascii_letter(static_cast<unsigned char>(c));
         });
}

// A position past the end counts as no letter, so only a step before the start needs its own
// check.
bool letter_at(std::string_view text, size_t i) {
  return i < text.size() && is_ascii_letter(static_cast<unsigned char>(text[i]));
}

// One alias over the running text. A match strictly inside an occurrence of the term stays,
// so an alias contained in its term never grows the term again.
std::string apply_alias(const std::string& text, std::string_view alias, const std::string& term) {
  const bool short_latin = is_short_latin(alias);
  if (short_latin && is_stop_word(lower(alias))) return text;
  // Escaped so that an alias such as "C++" is matched literally.
  auto pattern = Regex::compile("(?i)" + Regex::escape(alias));
  if (!pattern) return text;

  std::vector<std::pair<size_t, size_t>> term_spans;
  // Only a longer term that contains the alias can enclose a match, so the spans are not collected
  // otherwise.
  if (const std::string lowered_term = lower(term);
      lowered_term.size() > alias.size() && lowered_term.find(lower(alias)) != std::string::npos) {
    if (auto term_pattern = Regex::compile("(?i)" + Regex::escape(term)))
      term_pattern->for_each_match(text, [&](size_t b, size_t e) { term_spans.emplace_back(b, e); });
  }

  return pattern->replace_each(text, [&](const Regex::Match& m) -> std::optional<std::string> {
    const size_t b = m.begin(), e = m.end();
    // With term 语音输入法 and alias 语音输入, a text that already has the full term stays, while a lone
    // 语音输入 is replaced. Both sets of offsets refer to the unchanged input, so they can be
    // compared.
    for (auto [tb, te] : term_spans)
      if (tb <= b && e <= te && te - tb > e - b) return std::nullopt;
    // Short Latin aliases must stand as whole words: "cat" is replaced in "cat," but not in
    // "category".
    if (short_latin && ((b > 0 && letter_at(m.subject, b - 1)) || letter_at(m.subject, e)))
      return std::nullopt;
    return term;
  });
}

std::string apply_aliases(std::string text, const std::vector<lexicon::LexiconEntry>& entries) {
  const size_t limit = std::min(entries.size(), kAliasEntryLimit);
  for (size_t i = 0; i < limit; ++i) {
    const auto& entry = entries[i];
    std::vector<std::pair<size_t, const std::string*>> aliases;
    // A single-character alias would match in far too many places. The stored pointers stay valid
    // because entries is not changed here.
    for (const auto& alias : entry.aliases)
      if (size_t n = char_count(alias); n >= 2) aliases.emplace_back(n, &alias);
    // Longest first: with aliases AB and ABC, handling AB first would turn ABC into the term
    // followed by a stray C. Equal lengths keep their stored order.
    std::ranges::stable_sort(aliases, [](const auto& a, const auto& b) { return a.first > b.first; });
    // The text is carried forward, so a later alias or entry also sees the terms inserted before
    // it.
    for (const auto& [length, alias] : aliases) text = apply_alias(text, *alias, entry.term);
  }
  return text;
}

}  // namespace

std::string apply_local_text_rules(std::string_view text,
                                   const std::vector<lexicon::LexiconEntry>& entries,
                                   const SessionContext& target, TextRuleSwitches switches,
                                   bool normalize) {
  if (text.empty()) return {};
  std::string out = replace_all_plain(std::string(text), "另起一行", "\n");
  // When normalize is set, the blank-line rule later folds these two newlines into one.
  out = replace_all_plain(std::move(out), "新起一段", "\n\n");
  out = apply_aliases(std::move(out), entries);
  return normalize ? normalize_punctuation_for_target(out, target, switches) : out;
}

std::string normalize_punctuation_for_target(std::string_view text, const SessionContext& target,
                                             TextRuleSwitches switches) {
  std::string out = trim(text);
  if (out.empty()) return out;
  const FixedPatterns& p = fixed_patterns();
  // Must run before the spacing rules, which would part 百分之 from its digits and keep this pattern
  // from matching. 增长百分之5 becomes 增长5% here and 增长 5% after spacing.
  out = p.percent.replace_all(out, "$1%");
  out = p.blank_lines.replace_all(out, "\n");
  const bool terminal = is_terminal_app(target);
  // In terminals and code editors stars, number signs and ASCII marks can be syntax, so they are
  // left as they are.
  if (!terminal && !is_code_editor_app(target)) {
    out = p.bold.replace_all(out, "$1");
    out = p.heading.replace_all(out, "");
    out = p.question.replace_all(out, "$1？");
    out = p.exclamation.replace_all(out, "$1！");
  }
  if (switches.pangu_spacing) {
    // Two passes, because a match uses up both of its characters: 用A写 becomes 用 A写 and then 用 A 写.
    out = p.cjk_then_latin.replace_all(out, "$1 $2");
    out = p.latin_then_cjk.replace_all(out, "$1 $2");
  }
  // Text with a line break keeps its final period, and at most one period is removed.
  if (switches.strip_trailing_period && (terminal || is_chat_app(target)) &&
      out.find('\n') == std::string::npos) {
    // The full-width period takes several bytes in UTF-8, so it is cut by its size, not with
    // pop_back.
    if (out.ends_with("。"))
      out.resize(out.size() - std::string_view("。").size());
    else if (out.ends_with('.'))
      out.pop_back();
  }
  return out;
}

}  // namespace vl::polish
