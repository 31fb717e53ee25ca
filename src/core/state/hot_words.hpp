// The hot words of a dictation: capitalised words and acronyms around the user right now,
// then the lexicon's terms by likely relevance, then a short clipboard term; at most 65,
// which is all the streaming request takes. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/lexicon/lexicon_store.hpp"

namespace vl::state {

inline constexpr std::size_t kHotWordLexiconLimit = 64;
inline constexpr std::size_t kContextWordMatches = 12;

// The lexicon stage's order: score(a) > score(b), score = 100 when `lowered_context` is not
// empty and holds the lower-cased term, + weight × 10 + min(hits × 2, 35) (32-bit, saturating
// rather than wrapping on absurd values).
bool hot_word_order(std::string_view lowered_context, const lexicon::LexiconEntry& a, const lexicon::LexiconEntry& b);

// The ranked list for `context_text` and `clipboard_snippet` over `entries` (store order).
std::vector<std::string> rank_hot_words(std::string_view context_text, std::string_view clipboard_snippet,
                                        const std::vector<lexicon::LexiconEntry>& entries);
// The same over the store, its read lock held for the lexicon stage.
std::vector<std::string> rank_hot_words(std::string_view context_text, std::string_view clipboard_snippet,
                                        const lexicon::LexiconStore& store);

}  // namespace vl::state
