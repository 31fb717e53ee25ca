// The edits of the lexicon: merging imported candidates, adding or reinforcing one term,
// editing one entry, removing entries. Each changes the list under the store's write lock,
// then saves lexicon.json outside it. Any thread; none of them emits or reports an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/lexicon/lexicon_store.hpp"

namespace vl::lexicon {

// A proposed term from an import or a distillation.
struct LexiconCandidate {
  std::string term;
  std::vector<std::string> aliases;
  LexiconCategory category = LexiconCategory::ProjectTech;
};

// What a merge did beyond its count of new entries.
struct MergeReport {
  std::size_t left_out = 0;  // new terms not added because the lexicon held kMaxLexiconEntries
  bool saved = true;         // false when lexicon.json could not take the merge
};

// Adds each candidate whose trimmed term has 2 to 36 characters: a known term (ASCII case
// ignored) gains the new aliases and one weight point, an unknown one becomes a new entry of
// weight 2 at the end while the lexicon has room. Then sorts by weight (stable) and saves.
// Returns the number created. Terms are found through a hash of their folded form, so a
// batch costs about as much as reading it; phonetic keys are made before the write lock.
std::size_t merge_lexicon_candidates(LexiconStore& store,
                                     const std::vector<LexiconCandidate>& candidates,
                                     MergeReport* report = nullptr);

// Adds a term of 2 or more characters at the front, or reinforces the entry that holds it
// (aliases united, weight raised to `weight` if lower, key recomputed; category kept). Saves.
// Returns false only when the term is new and the lexicon already holds kMaxLexiconEntries
// (then nothing changes and nothing is saved). `saved`, when given, learns whether
// lexicon.json took the change.
bool upsert_lexicon_term(LexiconStore& store, std::string_view term,
                         const std::vector<std::string>& aliases, LexiconCategory category,
                         std::int32_t weight, bool* saved = nullptr);

// The user's edit of entry `id`: new term, aliases (replaced), category and weight; a changed
// term is remembered as an alias; an edit onto another entry's term folds the edited entry
// into that one. An empty new term or an unknown id changes nothing (and saves nothing).
// Returns whether the list changed. The caller emits the snapshot either way.
bool update_lexicon_entry(LexiconStore& store, std::string_view id, std::string_view new_term,
                          const std::vector<std::string>& new_aliases, LexiconCategory new_category,
                          std::int32_t new_weight);

// Removes every entry whose id is one of `ids` (exact), then saves. Returns how many went.
std::size_t remove_lexicon_entries(LexiconStore& store, const std::vector<std::string>& ids);

}  // namespace vl::lexicon
