// The search for the focused field of an application (for the accessibility reader,
// atspi_reads.hpp): which of the objects it says are focused is the field the user types
// into, however they were found: the window's collection, GTK 4's cache of its objects
// (atspi_toolkits.hpp), a walk of the window, a page another process shows in the window.
//
// A search's answer is one value: the field and how it was found, nothing focused, or not
// answered. The last answer is kept and asked first at the next question, so the pill's
// samples of the caret, several a second, do not search each time.
//
// One question at a time, on the reader's only GLib thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <variant>

#include "platform/linux/atspi_calls.hpp"

namespace vl::platform::reader {

// Where the reads find a focused object's text.
enum class FieldText {
  // Nowhere: it is no field (a list, its cursor cell, a link, a container), or a field that
  // shows no text (a spreadsheet's sheet).
  none,
  // Its own text interface: an entry, a text area, a paragraph, a document with text.
  own,
  // Its blocks: a document without text of its own whose blocks (sections, paragraphs) hold
  // the text and are editable, as a WebKitGTK view made editable as a whole shows a mail
  // being composed.
  blocks,
};

// The field a search settled on, or where it found none, the focused object standing for it:
// the object the reads are made of.
struct Field {
  GPtr<AtspiAccessible> object;
  AtspiStateType shown = ATSPI_STATE_SHOWING;  // what a look below it enters
  bool is_field = false;  // a field (atspi_toolkits.hpp), whether or not it shows text
  FieldText text = FieldText::none;
  // A look below or beside it was cut short: a slower moment of the application, not the
  // shape of its tree, decided the answer, and a later look may find more.
  bool may_find_more = false;
  bool on_screen = true;  // its toolkit gives rectangles on the screen, not only in the window

  // The search ends here: a field whose text is read. Anything else is looked below and
  // beside for the field it stands for.
  bool settled() const { return is_field && text != FieldText::none; }
};

// Nothing of the application has the focus, and which step found nothing.
struct NothingFocused {
  std::string why;
  bool focus_unnamed = false;  // the application is on the bus, its focused element not found
};

// The application did not answer within the question's bounds.
struct NotAnswered {};

using SearchAnswer = std::variant<Field, NothingFocused, NotAnswered>;

class FieldSearch {
 public:
  explicit FieldSearch(AtspiCalls& calls) : calls_(calls) {}

  // The focused field of the application with `pid`. `text_wanted`: the question reads the
  // field's text (a dictation's few), not the pill's caret samples; `first_of_dictation`: an
  // object no longer looked at again while its application stayed busy is looked at again.
  // A Field in the answer is a reference of its own; the kept answer stays here. A kept field
  // may have lost the focus since: the caller asks whether it still has it once it has read
  // it, and calls forget() and asks again when it has not.
  SearchAnswer focused_field(pid_t pid, bool text_wanted, bool first_of_dictation);
  // Forgets the kept answer: its application did not answer a read of it.
  void forget() { kept_ = {}; }

 private:
  struct SearchBudget;

  Field find_focused(AtspiAccessible* node, AtspiStateSet* states, AtspiStateType shown, SearchBudget& budget);
  Field focused_below(AtspiAccessible* node, AtspiStateType shown, SearchBudget& budget);
  Field innermost_field(AtspiAccessible* focused, AtspiStateType shown, SearchBudget& budget);
  Field focused_inside(AtspiAccessible* obj, AtspiStateSet* states, AtspiStateType shown, bool ask_collection,
                       SearchBudget& budget);
  FieldText text_of_focused(AtspiAccessible* focused, bool is_field, bool has_text);
  template <class Look>
  Field bounded_look(SearchBudget& budget, int allowance, Look&& look);
  bool embedded_elsewhere(AtspiAccessible* obj) const;
  Field field_beside(AtspiAccessible* focused, AtspiStateType shown, SearchBudget& budget);
  Field with_field_beside(Field found, SearchBudget& budget);
  AtspiStateType shown_state_below(AtspiAccessible* window, SearchBudget& budget);
  Field focused_by_cache(AtspiAccessible* window, SearchBudget& budget);
  Field search_focused(pid_t pid, NothingFocused& nothing);
  Field focused_in_embedded_views(AtspiAccessible* window, AtspiStateSet* window_states, SearchBudget& budget,
                                  bool& spent);
  bool in_the_application(AtspiAccessible* obj);
  bool places_on_screen(AtspiAccessible* app);
  SearchAnswer kept_answer(bool text_wanted);
  void keep(pid_t pid, const Field& found, bool below_settled, int cut_short_in_a_row);
  Field* kept_field() { return std::get_if<Field>(&kept_.answer); }

  AtspiCalls& calls_;
  // The last answer, asked first at the next question.
  struct Kept {
    SearchAnswer answer = NotAnswered{};
    pid_t pid = 0;
    Clock::time_point when;
    // The application asked about (the field may be in a view of another process it embeds):
    // compared with, never followed.
    AtspiApplication* app = nullptr;
    bool below_settled = true;   // the last look below it was not cut short
    int cut_short_in_a_row = 0;  // looks for it, or again at it, cut short in a row
  } kept_;
  AtspiApplication* asked_app_ = nullptr;  // of the question being answered
  // The kept field with text is looked inside again at the next question about its text: the
  // first of a dictation.
  bool look_inside_kept_ = true;
};

}  // namespace vl::platform::reader
