// What the polishing code knows about the dictation's target and the small pure helpers
// around a dictation: the scene tests (terminal, chat, mail or document, code editor), text
// tails, recent context, mentioned terms, sentence punctuation and the translation guard.
// All pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/lexicon/lexicon_store.hpp"

namespace vl::polish {

// What a dictation captured about its target at the start.
struct SessionContext {
  std::string process_name;   // executable file name without a final ".exe"/".EXE"
  std::string exe_name;       // executable file name
  std::string window_title;
  std::string selected_text;  // trimmed first selection of the focused element, or empty
  std::string element_text;   // the end of the focused element's text (at most 140 characters)
  bool has_target = true;     // the foreground place can receive text
  // The window's WM_CLASS, instance and class name joined by a space (X11 only; empty
  // elsewhere). A program started through an interpreter or a launcher is known by it.
  std::string window_class;
};

// Each test also knows the Linux programs by their executable and by their window class.
bool is_terminal_app(const SessionContext& target);
bool is_chat_app(const SessionContext& target);         // also reads the window title
bool is_mail_or_doc_app(const SessionContext& target);  // also reads the window title
bool is_code_editor_app(const SessionContext& target);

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
