// Picks the lexicon entries that matter for one transcript: every entry is scored against
// the transcript (exact, alias, phonetic and fuzzy-phonetic matches) and the window title;
// the best 16 are kept, then the heaviest entries are added so a short transcript still
// carries the user's core vocabulary. At most 26 entries, copies the caller owns.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/lexicon/lexicon_store.hpp"
#include "core/lexicon/substring_index.hpp"

namespace vl::lexicon {

// The selection for `transcript` (as recognised, untrimmed) and the target's `window_title`,
// from `entries` in store order. Empty for an empty transcript or lexicon. Pure; cannot fail.
// Derives every entry's keys on each call: use the store's form where the store is at hand.
std::vector<LexiconEntry> select_relevant_entries(std::string_view transcript,
                                                  std::string_view window_title,
                                                  const std::vector<LexiconEntry>& entries);

// The same over the store, under its read lock for the whole call, with the derived keys the
// store keeps beside its entries.
std::vector<LexiconEntry> select_relevant_entries(const LexiconStore& store,
                                                  std::string_view transcript,
                                                  std::string_view window_title);

// The same over entries and their derived keys (index for index).
std::vector<LexiconEntry> select_relevant_entries(std::string_view transcript,
                                                  std::string_view window_title,
                                                  const std::vector<LexiconEntry>& entries,
                                                  const std::vector<EntryKeys>& keys);

// The score an entry gets against prepared transcript values; nullopt when nothing matched
// (not a candidate, whatever the weight). Exposed for tests of the scoring table.
struct TranscriptKeys {
  std::string raw_lower;
  std::string raw_key;
  std::string raw_fuzzy;
  std::string title_lower;
  SubstringIndex raw_lower_index, raw_key_index, raw_fuzzy_index, title_lower_index;
};
TranscriptKeys transcript_keys(std::string_view transcript, std::string_view window_title);
std::optional<long long> relevance_score(const LexiconEntry& entry, const TranscriptKeys& keys);
std::optional<long long> relevance_score(const LexiconEntry& entry, const EntryKeys& entry_keys,
                                         const TranscriptKeys& keys);

}  // namespace vl::lexicon
