// The foreground window through EWMH on a private X connection (_NET_ACTIVE_WINDOW,
// _NET_WM_NAME, _NET_WM_PID → /proc/<pid>/exe) and the focused element through AT-SPI: the
// accessible application with the foreground window's process id, its active window, and
// the focused object inside it. The AT-SPI reads are made by the accessibility reader, a
// child process (atspi_reader.hpp): each is bounded, and an application that did not answer
// one is not asked again until the next dictation. The program never asks itself: with one
// of its own windows in front the element queries answer "none" (no caret, no element, no
// text) without AT-SPI.
//
// What AT-SPI cannot give: its Value interface is numeric (its text is a label for the
// number, not a field's content), so there is no string value. A focused element without
// a Text interface has no text here; an editable field's whole text comes through its Text
// interface instead (see read_focused_element_text). AT-SPI counts characters; the bounds
// are applied in UTF-16 units after the read, never splitting a character.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include <spdlog/spdlog.h>

#include "platform/linux/atspi_reader.hpp"
#include "platform/linux/platform_linux.hpp"
#include "platform/linux/x11_util.hpp"

namespace vl::platform {

namespace {

// How long a caller waits for the reader's answer, its wait behind another question
// included. The reader itself ends a question at the first call an application lets time
// out (kAccessibleCallTimeout), so this bounds only a reader that is stuck itself.
constexpr std::chrono::milliseconds kReaderWait{1500};
// A window title is read as into a 512-unit UTF-16 buffer, one unit of which ends it.
constexpr std::size_t kTitleUnits = 511;

class FocusX11 : public FocusQueries {
 public:
  FocusX11(x11::DisplayPtr display, AccessibilityReaderCommand reader)
      : display_(std::move(display)), reader_(std::move(reader), kReaderWait) {}

  std::optional<std::uint64_t> foreground_window() override {
    std::lock_guard lock(x_mutex_);
    auto w = active_window();
    if (!w) return std::nullopt;
    return static_cast<std::uint64_t>(*w);
  }

  ForegroundAppInfo foreground_app_info() override {
    std::lock_guard lock(x_mutex_);
    ForegroundAppInfo info;
    auto f = front();
    if (!f) return info;
    info.present = !f->desktop_or_dock;
    Display* d = display_.get();
    const Window w = f->window;
    info.window_class = window_class_of(d, w);
    if (auto title = x11::get_text(d, w, x11::atom(d, "_NET_WM_NAME"))) {
      info.window_title = cut_to_utf16_units(*title, kTitleUnits);
    } else if (auto name = x11::get_text(d, w, XA_WM_NAME)) {
      info.window_title = cut_to_utf16_units(*name, kTitleUnits);
    }
    if (auto pid = x11::get_cardinal(d, w, x11::atom(d, "_NET_WM_PID")); pid && *pid != 0) {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec);
      if (!ec) {
        info.exe_name = exe.filename().string();
        info.process_name = process_name_of(info.exe_name);
      }
    }
    return info;
  }

  FocusedSelection read_focused_selection() override {
    FocusedSelection out;
    if (auto none = with_focused(AccessibleAsk::selection, [&](AccessibleAnswer& a) { out = std::move(a.selection); });
        !none.empty())
      out.none_found = std::move(none);
    return out;
  }

  std::optional<std::string> read_focused_element_text() override {
    std::optional<std::string> out;
    with_focused(AccessibleAsk::element_text, [&](AccessibleAnswer& a) { out = std::move(a.text); });
    return out;
  }

  std::optional<Rect> caret_rect() override {
    std::optional<Rect> out;
    with_focused(AccessibleAsk::caret_rect, [&](AccessibleAnswer& a) { out = on_screen(a); });
    return out;
  }

  std::optional<Rect> focused_element_rect() override {
    std::optional<Rect> out;
    with_focused(AccessibleAsk::element_rect, [&](AccessibleAnswer& a) { out = on_screen(a); });
    return out;
  }

  std::optional<Rect> foreground_window_rect() override {
    std::lock_guard lock(x_mutex_);
    auto w = active_window();
    if (!w) return std::nullopt;
    Display* d = display_.get();
    x11::ErrorTrap trap(d);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, *w, &attrs)) return std::nullopt;
    int x = 0, y = 0;
    Window child = None;
    if (!XTranslateCoordinates(d, *w, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return std::nullopt;
    if (trap.failed()) return std::nullopt;
    return Rect{x, y, x + attrs.width, y + attrs.height};
  }

  static std::string process_name_of(const std::string& exe) {
    for (const char* ext : {".exe", ".EXE"}) {
      if (exe.size() > 4 && exe.ends_with(ext)) return exe.substr(0, exe.size() - 4);
    }
    return exe;
  }

  void new_dictation() override {
    std::lock_guard lock(silent_mutex_);
    silent_.clear();
    dictation_asked_ = false;
    ++dictation_;
  }

 private:
  // Asks the reader about the focused element of the foreground application (the desktop's
  // or a dock's too: a field there may take text) and runs `take` with the answer; not at
  // all when nothing is in front, the program's own window is, or the application in front
  // did not answer an earlier question of this dictation. Returns why there was no answer to
  // take, or an empty text when `take` ran.
  template <class Take>
  std::string with_focused(AccessibleAsk what, Take&& take) {
    std::string none_found;
    const auto pid = active_pid(none_found);
    if (!pid) return none_found;
    if (*pid == getpid()) return "the program's own window is in front";
    bool first_question = false;
    std::uint64_t dictation = 0;
    {
      std::lock_guard lock(silent_mutex_);
      if (silent_.contains(*pid)) return fmt::format("process {} did not answer earlier in this dictation", *pid);
      first_question = !dictation_asked_;
      dictation = dictation_;
    }
    auto answer = reader_.ask(what, *pid, first_question);
    if (first_question && answer.reader_answered) {
      // Only a question the reader took counts as the dictation's first: one that never
      // reached it (its lock wait timed out, it could not start, the send failed) did not
      // make it look afresh.
      std::lock_guard lock(silent_mutex_);
      if (dictation_ == dictation) dictation_asked_ = true;
    }
    if (!answer.answered) {
      // A reader that was itself too slow (starting again, on a busy machine) says nothing
      // of the application: it is asked again.
      if (!answer.reader_answered) return "the accessibility reader gave no answer in time";
      bool first = false;
      {
        std::lock_guard lock(silent_mutex_);
        first = silent_.insert(*pid).second;
      }
      if (first) spdlog::info("accessibility: process {} did not answer; it is not asked again in this dictation", *pid);
      return fmt::format("process {} did not answer", *pid);
    }
    take(answer);
    return {};
  }

  // The answer's rectangle on the screen. One relative to the window's content (from a
  // toolkit that does not know where its windows are: GTK 4) is moved to where the front
  // window's content is: the client window's origin on the screen, past the shadow the
  // toolkit draws inside the window (_GTK_FRAME_EXTENTS: left, right, top, bottom).
  std::optional<Rect> on_screen(const AccessibleAnswer& a) {
    if (!a.rect || !a.rect_in_window) return a.rect;
    std::lock_guard lock(x_mutex_);
    auto w = active_window();
    if (!w) return std::nullopt;
    Display* d = display_.get();
    x11::ErrorTrap trap(d);
    int x = 0, y = 0;
    Window child = None;
    if (!XTranslateCoordinates(d, *w, DefaultRootWindow(d), 0, 0, &x, &y, &child) || trap.failed()) return std::nullopt;
    if (const auto shadow = x11::get_cardinals(d, *w, x11::atom(d, "_GTK_FRAME_EXTENTS")); shadow.size() == 4) {
      x += static_cast<int>(shadow[0]);
      y += static_cast<int>(shadow[2]);
    }
    return Rect{a.rect->left + x, a.rect->top + y, a.rect->right + x, a.rect->bottom + y};
  }

  struct Front {
    Window window = None;
    bool desktop_or_dock = false;
  };

  // The active window, when the keys typed now go to it. The window manager's record alone
  // does not say so: _NET_ACTIVE_WINDOW may be missing, name a window that has gone away, or
  // (a program started hidden with no other window) name that program's unmapped window
  // while the focus sits on the window manager's own. So nullopt when nothing or the root
  // has the focus, when the active window is missing, gone or not viewable, and when the
  // focus is on a window that is neither inside it nor its client's.
  std::optional<Front> front() {
    Display* d = display_.get();
    const Window root = DefaultRootWindow(d);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None || focus == root) return std::nullopt;
    auto w = x11::get_cardinal(d, root, x11::atom(d, "_NET_ACTIVE_WINDOW"));
    if (!w || *w == None || *w == root) return std::nullopt;
    const auto window = static_cast<Window>(*w);
    {
      x11::ErrorTrap trap(d);
      XWindowAttributes attrs{};
      if (!XGetWindowAttributes(d, window, &attrs) || trap.failed()) return std::nullopt;
      if (attrs.map_state != IsViewable) return std::nullopt;
    }
    // With the focus following the pointer, the keys go wherever it points.
    if (focus != PointerRoot && !holds_focus(d, window, focus)) return std::nullopt;
    Front out{window, false};
    const Atom desktop = x11::atom(d, "_NET_WM_WINDOW_TYPE_DESKTOP");
    const Atom dock = x11::atom(d, "_NET_WM_WINDOW_TYPE_DOCK");
    for (long type : x11::get_cardinals(d, window, x11::atom(d, "_NET_WM_WINDOW_TYPE")))
      if (static_cast<Atom>(type) == desktop || static_cast<Atom>(type) == dock) out.desktop_or_dock = true;
    return out;
  }

  // The window the keys go to, when it is one that can take them: not the desktop or a dock.
  std::optional<Window> active_window() {
    auto f = front();
    if (!f || f->desktop_or_dock) return std::nullopt;
    return f->window;
  }

  // Whether `focus` is `window`, one of its descendants (a focus proxy), or another window
  // of the same client (a toolkit that hands the focus to a window of its own).
  static bool holds_focus(Display* d, Window window, Window focus) {
    if (x11::client_of(d, focus) == x11::client_of(d, window)) return true;
    x11::ErrorTrap trap(d);
    for (Window w = focus; w != None;) {
      if (w == window) return true;
      Window root = None, parent = None, *children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(d, w, &root, &parent, &children, &n)) return false;
      if (children) XFree(children);
      if (w == root) return false;
      w = parent;
    }
    return false;
  }

  // "instance class" from WM_CLASS; empty when the window has none.
  static std::string window_class_of(Display* d, Window w) {
    auto p = x11::get_property(d, w, XA_WM_CLASS, 1024);
    if (!p || p->format != 8) return {};
    std::string out;
    for (std::size_t start = 0; start < p->data.size();) {
      auto end = std::find(p->data.begin() + start, p->data.end(), '\0') - p->data.begin();
      if (end > static_cast<long>(start)) {
        if (!out.empty()) out += ' ';
        out.append(p->data.begin() + start, p->data.begin() + end);
      }
      start = end + 1;
    }
    return out;
  }

  // The process of the window in front; nullopt, with `none_found` saying why, without one.
  std::optional<pid_t> active_pid(std::string& none_found) {
    std::lock_guard lock(x_mutex_);
    auto f = front();
    if (!f) {
      none_found = "no window in front holds the keyboard focus";
      return std::nullopt;
    }
    Display* d = display_.get();
    auto pid = x11::get_cardinal(d, f->window, x11::atom(d, "_NET_WM_PID"));
    if (!pid || *pid == 0) {
      none_found = "the window in front names no process";
      return std::nullopt;
    }
    return static_cast<pid_t>(*pid);
  }

  std::mutex x_mutex_;
  x11::DisplayPtr display_;
  AccessibilityReader reader_;
  std::mutex silent_mutex_;
  std::set<pid_t> silent_;  // applications that did not answer in this dictation
  bool dictation_asked_ = false;  // the reader has taken a question of this dictation
  std::uint64_t dictation_ = 0;   // dictations begun, so a late answer marks only its own
};

}  // namespace

std::string process_name_from_exe(const std::string& exe_name) { return FocusX11::process_name_of(exe_name); }

std::shared_ptr<FocusQueries> make_x11_focus_queries() {
  return make_x11_focus_queries(accessibility_reader_beside_program());
}

std::shared_ptr<FocusQueries> make_x11_focus_queries(AccessibilityReaderCommand reader) {
  auto display = x11::open_display();
  if (!display) return nullptr;
  return std::make_shared<FocusX11>(std::move(display), std::move(reader));
}

}  // namespace vl::platform
