/*
 * Builds one list in three stages: words picked from the context by a regular expression, lexicon
 * terms by descending score, then the clipboard snippet. The first two stages share a set of words
 * already seen, while the last compares the snippet with the list built so far. The store overload
 * runs the same ranking inside the store's read callback.
 */
#include "core/state/hot_words.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "audio/engine/context_hot_words.hpp"
#include "core/lexicon/pcre_pattern.hpp"
#include "common/text_util.hpp"

namespace vl::state {

using engine::push_context_hot_word;

namespace {

// Capitals-only first, so "README.md" gives README; neither alternative may touch another
// ASCII letter, so the separator consumed by one match cannot start the next.
const lexicon::PcrePattern& context_word_pattern() {
  static const lexicon::PcrePattern pattern(
      R"((?:^|[^A-Za-z])([A-Z]{2,10}|[A-Z][A-Za-z0-9.\-]{2,15})(?:[^A-Za-z]|$))");
  return pattern;
}

int64_t hot_word_score(std::string_view lowered_context, const lexicon::LexiconEntry& entry) {
  int64_t score = 0;
  if (!lowered_context.empty() && lowered_context.find(lexicon::unicode_lower(entry.term)) != std::string_view::npos) {
    score += 100;
  }
  score += static_cast<int64_t>(entry.weight) * 10;
  // Hits add at most 35, reached from 18 hits on: a term found in the context with weight 3 and 20
  // hits scores 100 + 30 + 35 = 165.
  score += std::min<int64_t>(static_cast<int64_t>(entry.hit_count) * 2, 35);
  return score;
}

std::vector<std::string> context_stage(std::string_view context_text, std::unordered_set<std::string>& seen) {
  std::vector<std::string> list;
  if (context_text.empty()) return list;
  // Window titles may carry ill-formed UTF-8; the matcher needs valid text.
  const std::string valid = lexicon::encode_utf8(lexicon::decode_utf8(context_text));
  context_word_pattern().for_each_match(valid, kContextWordMatches,
                                        [&](std::string_view word) { push_context_hot_word(list, seen, word); });
  return list;
}

void clipboard_stage(std::vector<std::string>& list, std::string_view snippet) {
  const std::size_t chars = lexicon::char_count(snippet);
  // Length is counted in characters, not bytes; an empty snippet is dropped here with its count of
  // 0.
  if (chars < 2 || chars > 14 || snippet.find(' ') != std::string_view::npos) return;
  for (const auto& word : list) {
    if (lexicon::same_term(word, snippet)) return;
  }
  list.emplace_back(snippet);
}

}  // namespace

bool hot_word_order(std::string_view lowered_context, const lexicon::LexiconEntry& a, const lexicon::LexiconEntry& b) {
  return hot_word_score(lowered_context, a) > hot_word_score(lowered_context, b);
}

std::vector<std::string> rank_hot_words(std::string_view context_text, std::string_view clipboard_snippet,
                                        const std::vector<lexicon::LexiconEntry>& entries) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> list = context_stage(context_text, seen);
  const std::string lowered = lexicon::unicode_lower(context_text);
  // Scores computed once per entry instead of once per comparison.
  std::vector<std::pair<int64_t, const lexicon::LexiconEntry*>> ranked;
  ranked.reserve(entries.size());
  for (const auto& entry : entries) ranked.emplace_back(hot_word_score(lowered, entry), &entry);
  // The sort is stable, so entries with equal scores keep the order they came in.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [score, entry] : ranked) {
    // Tests the length of the list, context words included: with 10 of those, at most 54 terms are
    // added.
    if (list.size() >= kHotWordLexiconLimit) break;
    push_context_hot_word(list, seen, entry->term);
  }
  // Runs outside the limit check, so a list of 64 can still grow to 65.
  clipboard_stage(list, clipboard_snippet);
  return list;
}

std::vector<std::string> rank_hot_words(std::string_view context_text, std::string_view clipboard_snippet,
                                        const lexicon::LexiconStore& store) {
  // The ranking keeps pointers to the entries, so it has to finish inside the callback; the result
  // holds strings of its own.
  return store.with_read([&](const std::vector<lexicon::LexiconEntry>& entries) {
    return rank_hot_words(context_text, clipboard_snippet, entries);
  });
}

}  // namespace vl::state
