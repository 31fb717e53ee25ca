// What is in front and what has the keyboard focus: the foreground window (on X11 through
// EWMH and /proc), the focused element's selection and text, and caret and element
// rectangles (through AT-SPI). Every call is synchronous and bounded by a time-out; none
// reports an error: a missing window, process or accessibility support gives empty texts,
// false or nullopt. Any thread except the keyboard hook's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vl::platform {

// Screen rectangle in pixels; right and bottom are exclusive edges.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct ForegroundAppInfo {
  std::string process_name;  // exe_name without a final ".exe" or ".EXE"
  std::string exe_name;      // last component of the process image path
  std::string window_title;
  std::string window_class;  // WM_CLASS instance and class name joined by a space (X11)
  // A window is in front that keys can go to. False with no window, and on X11 also when
  // the active window is gone, is the root, is not viewable, or does not hold the input
  // focus (it is on the window manager's own window); and for the desktop or a dock, whose
  // names and title are still given: only a focused field there (a rename box, a search
  // box) takes text.
  bool present = false;
  friend bool operator==(const ForegroundAppInfo&, const ForegroundAppInfo&) = default;
};

struct FocusedSelection {
  // The first selection, trimmed; empty when none. Objects embedded in the element's text (a
  // rich-text editor's paragraphs, a link) give their text in place of the character that
  // stands for them, a block on lines of its own; a selection of objects without text (images)
  // is none.
  std::string selected_text;
  std::string element_text;   // the end of the element's text, at most 140 characters, read so too
  bool takes_text = false;    // the element accepts typed text
  // With no selected text: the step of the read that found nothing (the window in front, the
  // application, its focused element, the element's selection), for the log.
  std::string none_found;
  // The application in front is on the accessibility bus but names no focused element (no
  // window of it is active, or nothing in the active one has the focus). Only then can a
  // later read find more: an application just given the keyboard back (after a grab) names
  // its element once it has handled that news.
  bool focus_unnamed = false;
  friend bool operator==(const FocusedSelection&, const FocusedSelection&) = default;
};

// Bounds of the reads, in characters.
inline constexpr std::size_t kSelectionReadLimit = 512;
inline constexpr std::size_t kContextReadLimit = 300;
inline constexpr std::size_t kContextKeepChars = 140;
inline constexpr std::size_t kElementReadLimit = 4096;

class FocusQueries {
 public:
  virtual ~FocusQueries() = default;
  // An id of the foreground window, stable while that window lives; nullopt when there is
  // none (see ForegroundAppInfo::present).
  virtual std::optional<std::uint64_t> foreground_window() = 0;
  // Names and title of the foreground window; all empty without one.
  virtual ForegroundAppInfo foreground_app_info() = 0;
  // The focused element's selection (read up to kSelectionReadLimit), the last
  // kContextKeepChars of its first kContextReadLimit characters, and whether it takes text.
  virtual FocusedSelection read_focused_selection() = 0;
  // The focused field's whole text: its value when it has a non-empty one, else its text
  // up to kElementReadLimit characters (embedded objects read as for the selection); nullopt
  // when empty or unreadable.
  virtual std::optional<std::string> read_focused_element_text() = 0;
  // The caret's rectangle in the focused element, in screen pixels; nullopt when the
  // element shows no caret.
  virtual std::optional<Rect> caret_rect() = 0;
  // The focused element's bounding rectangle.
  virtual std::optional<Rect> focused_element_rect() = 0;
  // The foreground window's frame rectangle.
  virtual std::optional<Rect> foreground_window_rect() = 0;
  // A dictation begins: an application that did not answer a focused-element query during
  // an earlier one is asked again. (Within a dictation, one that did not answer is not asked
  // again: each query would cost its whole time-out.)
  virtual void new_dictation() {}

  // True when the focused element takes text, else whether a foreground window exists.
  bool has_input_target() { return read_focused_selection().takes_text || foreground_window().has_value(); }
};

// Monitors and the pointer.
class Screen {
 public:
  virtual ~Screen() = default;
  // One work area per monitor (the monitor minus panels and docks), in monitor order; empty
  // when the layout cannot be read.
  virtual std::vector<Rect> monitor_work_areas() = 0;
  // The mouse pointer's position; nullopt when it cannot be read.
  virtual std::optional<Point> pointer_position() = 0;
};

}  // namespace vl::platform
