// The filter every hot-word candidate of a dictation passes: words of 2 to 24 characters,
// no common English function word, nothing already collected (ignoring case); survivors keep
// their own letter case. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vl::engine {

// Appends the trimmed candidate to `words` (and its lower-case form to `seen`) when it
// passes; otherwise changes nothing. Never fails.
void push_context_hot_word(std::vector<std::string>& words, std::unordered_set<std::string>& seen,
                           std::string_view candidate);

}  // namespace vl::engine
