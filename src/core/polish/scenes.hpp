// What the polishing code makes of the dictation's target (the scene's name, from the kinds
// of application in common/target_app.hpp) and the small pure helpers around a dictation:
// text tails, recent context, mentioned terms, sentence punctuation and the translation
// guard. All pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/target_app.hpp"
#include "core/lexicon/lexicon_store.hpp"

namespace vl::polish {

// The prompt's scene name: terminal, chat, mail or document, else notes (first test wins).
std::string_view scene_name(const SessionContext& target);

// Up to `count` texts from the newest (last) towards the oldest, each with line feeds made
// spaces and trimmed; empty ones are passed over and not counted.
std::vector<std::string> recent_context_text(const std::vector<std::string>& texts, size_t count);

// Copies of the entries, in list order, whose lower-cased term occurs in `lowered_text`
// (already lower-cased by the caller).
std::vector<lexicon::LexiconEntry> first_mentioned_terms(
    const std::vector<lexicon::LexiconEntry>& entries, std::string_view lowered_text);

// True when the text holds any of "，。！？；：,.;!?" or a line feed.
bool is_sentence_punct(std::string_view text);

// The sent text when the answer switched script (English turned Chinese or the reverse),
// else the answer; both trimmed.
std::string guard_against_translation(std::string_view sent, std::string_view answer);

}  // namespace vl::polish
