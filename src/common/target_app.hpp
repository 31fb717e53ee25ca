// What a dictation captured about its target application, and which kind of application it
// is: terminal, chat, mail or document, code editor. It sits in the ground library, below the
// polishing code whose scenes it chooses, because delivery reads it too: a terminal is pasted
// into with its own key and takes no line feeds while typing live. Pure; any thread.
#pragma once

#include <string>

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

}  // namespace vl::polish
