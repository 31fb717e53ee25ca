// What a delivered dictation teaches the lexicon at once: the hit counts of the terms the
// text mentions, and a correction from a rewritten selection. Any thread holding no lock;
// both take the lexicon's write lock themselves and save lexicon.json after it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lexicon/learning.hpp"
#include "core/lexicon/lexicon_store.hpp"

namespace vl::state {

// Raises by one the hit count of every selected entry whose term (lower-cased) occurs in
// the lower-cased text; saves once when any changed. Returns how many changed.
std::size_t count_term_hits(lexicon::LexiconStore& store, const std::vector<lexicon::LexiconEntry>& selection,
                            std::string_view final_text);

// True when the two wordings sound alike (the fuzzy phonetic keys of the parts that differ
// differ in at most a third of their length): a misheard word corrected, not a different word asked for.
bool sounds_alike(std::string_view a, std::string_view b);

// Learns from a selection rewritten into `final_text`: a short pair that sounds alike is
// stored as the corrected term with the selection as its alias (weight 9); otherwise the
// one small replacement inside the text, when it sounds alike, is stored. A rewrite that
// asks for other words (a translation, a new name) teaches nothing. Returns the learnt pair
// (wrong, right) for the banner, `stored` false when the full lexicon could not take it,
// `saved` false when lexicon.json could not.
std::optional<lexicon::LearnedCorrection> learn_from_rewrite(lexicon::LexiconStore& store,
                                                             std::string_view selected_text,
                                                             std::string_view final_text);

}  // namespace vl::state
