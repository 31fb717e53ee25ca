// Learning a correction from the user's edit: compares the text the program delivered with
// the text the user left, finds at most one small replacement that looks like a corrected
// term, and stores it as a "纠错自学习" term of weight 8 with the replaced form as its alias.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/lexicon/lexicon_store.hpp"

namespace vl::lexicon {

// A learned pair: `wrong` is the replaced form, `right` the correction.
struct LearnedCorrection {
  std::string wrong;
  std::string right;
  // False when the correction is a new term and the lexicon was full: found, not kept.
  bool stored = true;
  // False when it was stored but lexicon.json could not take it: kept in memory only.
  bool saved = true;
  bool operator==(const LearnedCorrection&) const = default;
};

// The banner for a correction that was found but not kept because the lexicon is full.
std::string learned_but_lexicon_full_text(const LearnedCorrection& pair);

// Finds one correction between `before` and `after` and upserts it into the store (which
// saves lexicon.json); nullopt when nothing qualifies. A pair the full lexicon could not
// take comes back with `stored` false, one lexicon.json could not take with `saved` false.
// Blocks on the store's write lock;
// call from a task, never with a lock held.
std::optional<LearnedCorrection> learn_corrections_from_edit(LexiconStore& store,
                                                             std::string_view before,
                                                             std::string_view after);

// The pair learn_corrections_from_edit would learn, without touching any store. Pure.
std::optional<LearnedCorrection> find_correction(std::string_view before, std::string_view after);

// `text` without spaces, tabs, line breaks, Chinese and ASCII punctuation and quotes at
// either end (possibly empty).
std::string trim_term_edges(std::string_view text);

// Position of the first clause break ("，。！？；：" or a line feed) in `text`, if any.
std::optional<std::size_t> next_clause_break(std::u32string_view text);

}  // namespace vl::lexicon
