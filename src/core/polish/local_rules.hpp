// Text rules that need no language model: spoken layout commands, lexicon aliases replaced
// by their terms, and the final shape of a text for the application receiving it. Pure;
// any thread (the fixed patterns are compiled once and shared read-only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/lexicon/lexicon_store.hpp"
#include "core/polish/scenes.hpp"

namespace vl::polish {

struct TextRuleSwitches {
  bool strip_trailing_period = true;  // in chat applications and terminals
  bool pangu_spacing = true;          // a space between Chinese and Latin runs
};

// Layout commands to line feeds, then the aliases of the first 200 entries (longest first
// per entry) to their terms; with `normalize`, then normalize_punctuation_for_target.
// An alias never rewrites text that already spells its own term ("GPT4" stays "GPT4" for
// the alias "gpt" of the term "GPT4").
std::string apply_local_text_rules(std::string_view text,
                                   const std::vector<lexicon::LexiconEntry>& entries,
                                   const SessionContext& target, TextRuleSwitches switches,
                                   bool normalize);

// Trims, turns spoken percentages into "%", collapses blank lines, strips Markdown markers
// and widens Chinese "?"/"!" (not in terminals or code editors), spaces Chinese and Latin
// runs, and drops one trailing period in chats and terminals, each as switched.
std::string normalize_punctuation_for_target(std::string_view text, const SessionContext& target,
                                             TextRuleSwitches switches);

inline constexpr size_t kAliasEntryLimit = 200;

}  // namespace vl::polish
