// Picks the lexicon entries that matter for one transcript: every entry is scored against
// the transcript (exact, alias, phonetic and fuzzy-phonetic matches) and the window title;
// the best 16 are kept, then the heaviest entries are added so a short transcript still
// carries the user's core vocabulary. At most 26 entries, copies the caller owns.
#pragma once

#include <string_view>
#include <vector>

#include "core/lexicon/lexicon_store.hpp"
#include "core/lexicon/substring_index.hpp"

namespace vl::lexicon {

// The selection for `transcript` (as recognised, untrimmed) and the target's `window_title`,
// from `entries` in store order. Empty for an empty transcript or lexicon. Pure; cannot fail.
std::vector<LexiconEntry> select_relevant_entries(std::string_view transcript,
                                                  std::string_view window_title,
                                                  const std::vector<LexiconEntry>& entries);

// The same over the store, under its read lock for the whole call.
std::vector<LexiconEntry> select_relevant_entries(const LexiconStore& store,
                                                  std::string_view transcript,
                                                  std::string_view window_title);

// The score an entry gets against prepared transcript values (0: not a candidate). Exposed
// for tests of the scoring table.
struct TranscriptKeys {
  std::string raw_lower;
  std::string raw_key;
  std::string raw_fuzzy;
  std::string title_lower;
  SubstringIndex raw_lower_index, raw_key_index, raw_fuzzy_index, title_lower_index;
};
TranscriptKeys transcript_keys(std::string_view transcript, std::string_view window_title);
long long relevance_score(const LexiconEntry& entry, const TranscriptKeys& keys);

}  // namespace vl::lexicon
