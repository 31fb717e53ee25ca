// The line protocol between the program and its accessibility reader (atspi_reader.hpp), and
// what both sides know of a question: one JSON line each way, a question naming what is asked,
// about which process and until when the program waits for it (on the machine's monotonic
// clock, which both processes share); an answer carrying the question's number. Built into the program and into the reader's own small executable, so
// it needs nothing beyond the JSON library and GLib.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/focus.hpp"

namespace vl::platform {

// The reader's executable, installed beside the program's.
inline constexpr std::string_view kAccessibilityReaderProgram = "vocalith-accessibility-reader";

// One D-Bus call to an application waits at most this long. A live application answers
// within milliseconds, a busy one (starting up, on a loaded machine) within a few hundred;
// one that is hung never does.
inline constexpr std::chrono::milliseconds kAccessibleCallTimeout{500};

// A question or an answer longer than this is not one of ours.
inline constexpr std::size_t kMaxAccessibleLine = 1 << 20;

// What is asked about the focused element of the application with a given process id.
enum class AccessibleAsk { selection, element_text, caret_rect, element_rect };

struct AccessibleAnswer {
  // False when the application, or the reader itself, did not answer within its bound.
  bool answered = false;
  // False when the reader itself gave no answer in time (it was starting, stuck or gone):
  // nothing is known then of the application asked about.
  bool reader_answered = false;
  FocusedSelection selection;       // selection
  std::optional<std::string> text;  // element_text
  std::optional<Rect> rect;         // caret_rect, element_rect
  // The rectangle is relative to the content of the application's window, not on the screen:
  // its toolkit does not know where its windows are (GTK 4).
  bool rect_in_window = false;
};

struct AccessibleQuestion {
  std::uint64_t id = 0;
  std::optional<AccessibleAsk> what;  // nullopt: not a question the reader knows (answered empty)
  pid_t pid = 0;
  // When the program stops waiting for the answer; the reader drops the question before.
  std::chrono::steady_clock::time_point until;
  // The first question of a dictation: the reader looks afresh at a focused object it had
  // stopped looking at while its application stayed busy.
  bool first_of_dictation = false;
};

// Text cut to the reads' bounds; invalid UTF-8 becomes U+FFFD where a text is cut.
// At most `units` UTF-16 units of the UTF-8 text, cut between characters (the bounds of
// the focused-element reads and the window title count in these units).
std::string cut_to_utf16_units(std::string_view text, std::size_t units);
// The text without white space at either end.
std::string trimmed_text(std::string_view text);
// The last `n` characters of the text (all of it when it has fewer).
std::string last_chars(std::string_view text, std::size_t n);

// One line each, ending in '\n'. The parsers give nullopt for a line that is not one of ours.
std::string accessible_question_line(const AccessibleQuestion& question);
std::optional<AccessibleQuestion> parse_accessible_question(std::string_view line);
std::string accessible_answer_line(std::uint64_t id, const AccessibleAnswer& answer);
// The answer and the number of the question it answers.
std::optional<std::pair<std::uint64_t, AccessibleAnswer>> parse_accessible_answer(std::string_view line);

}  // namespace vl::platform
