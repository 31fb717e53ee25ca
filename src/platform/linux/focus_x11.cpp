// The foreground window through EWMH on a private X connection (_NET_ACTIVE_WINDOW,
// _NET_WM_NAME, _NET_WM_PID → /proc/<pid>/exe) and the focused element through AT-SPI: the
// accessible application with the foreground window's process id, its active window, and
// the focused object inside it. Every AT-SPI call is a D-Bus round trip bounded by a
// time-out, and runs through run_atspi_job (atspi_gate.hpp), never beside the process's own
// accessibility bridge. The program never asks itself: with one of its own windows in front
// the element queries answer "none" (no caret, no element, no text) without AT-SPI.
//
// What AT-SPI cannot give: its Value interface is numeric (its text is a label for the
// number, not a field's content), so there is no string value. A focused element without
// a Text interface has no text here; an editable field's whole text comes through its Text
// interface instead (see read_focused_element_text). AT-SPI counts characters; the bounds
// below are applied in UTF-16 units after the read, never splitting a character.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atspi/atspi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "platform/linux/atspi_gate.hpp"
#include "platform/linux/platform_linux.hpp"
#include "platform/linux/x11_util.hpp"

namespace vl::platform {

namespace {

constexpr int kAtspiTimeoutMs = 800;
constexpr int kMaxNodes = 4000;
constexpr int kMaxChildren = 400;
// How long a query waits for the GTK thread to take it.
constexpr std::chrono::milliseconds kAtspiTurnWait{1000};
// The search for the focused object runs on the GTK thread: past this it gives up rather
// than hold the windows.
constexpr std::chrono::milliseconds kFocusSearchBudget{300};
// A window title is read as into a 512-unit UTF-16 buffer, one unit of which ends it.
constexpr std::size_t kTitleUnits = 511;

template <class T>
struct GUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};

std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

bool is_space(char32_t c) {
  return c == U' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// UTF-8 helpers for the bounds (AT-SPI offsets count characters).
std::u32string decode(std::string_view s) {
  std::u32string out;
  gchar* end = nullptr;
  const gchar* p = s.data();
  const gchar* stop = s.data() + s.size();
  while (p < stop) {
    gunichar c = g_utf8_get_char_validated(p, stop - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      out += U'\uFFFD';
      ++p;
      continue;
    }
    out += static_cast<char32_t>(c);
    p = g_utf8_next_char(p);
  }
  (void)end;
  return out;
}
std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    char buf[6];
    out.append(buf, g_unichar_to_utf8(c, buf));
  }
  return out;
}
}  // namespace

std::string cut_to_utf16_units(std::string_view s, std::size_t units) {
  std::u32string cps = decode(s);
  std::size_t used = 0, keep = 0;
  for (; keep < cps.size(); ++keep) {
    const std::size_t width = cps[keep] > 0xFFFF ? 2 : 1;
    if (used + width > units) break;
    used += width;
  }
  if (keep == cps.size()) return std::string(s);
  cps.resize(keep);
  return encode(cps);
}

namespace {

std::string trimmed(std::string_view s) {
  auto cps = decode(s);
  std::size_t a = 0, b = cps.size();
  while (a < b && is_space(cps[a])) ++a;
  while (b > a && is_space(cps[b - 1])) --b;
  return encode(std::u32string_view(cps).substr(a, b - a));
}

class FocusX11 : public FocusQueries {
 public:
  explicit FocusX11(x11::DisplayPtr display) : display_(std::move(display)) {}
  ~FocusX11() override {
    // The cached accessible is libatspi's too.
    if (last_focused_) run_atspi_job([this] { last_focused_.reset(); }, kAtspiTurnWait);
  }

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
    with_focused([&](AtspiAccessible* obj) { out = read_selection(obj); });
    return out;
  }

  std::optional<std::string> read_focused_element_text() override {
    std::optional<std::string> out;
    with_focused([&](AtspiAccessible* obj) { out = read_element_text(obj); });
    return out;
  }

  std::optional<Rect> caret_rect() override {
    std::optional<Rect> out;
    with_focused([&](AtspiAccessible* obj) { out = read_caret_rect(obj); });
    return out;
  }

  std::optional<Rect> focused_element_rect() override {
    std::optional<Rect> out;
    with_focused([&](AtspiAccessible* obj) { out = read_element_rect(obj); });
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

 private:
  // Runs `read` with the focused accessible of the foreground application (the desktop's or
  // a dock's too: a field there may take text), on AT-SPI's turn (see the top of the file);
  // not at all when nothing is in front or the program's own window is.
  template <class Read>
  void with_focused(Read&& read) {
    const auto pid = active_pid();
    if (!pid || *pid == getpid()) return;
    run_atspi_job(
        [&] {
          if (auto focused = focused_object(*pid)) read(focused.get());
        },
        kAtspiTurnWait);
  }

  static FocusedSelection read_selection(AtspiAccessible* obj) {
    FocusedSelection out;
    GPtr<AtspiText> text(atspi_accessible_get_text_iface(obj));
    if (text) {
      GError* error = nullptr;
      const gint n = atspi_text_get_n_selections(text.get(), &error);
      g_clear_error(&error);
      if (n > 0) {
        if (AtspiRange* range = atspi_text_get_selection(text.get(), 0, &error)) {
          const gint end = std::min<gint>(range->end_offset, range->start_offset + gint(kSelectionReadLimit));
          auto sel = trimmed(cut_to_utf16_units(
              take_string(atspi_text_get_text(text.get(), range->start_offset, end, &error)), kSelectionReadLimit));
          g_clear_error(&error);
          g_free(range);
          if (!sel.empty()) out.selected_text = std::move(sel);
        }
        g_clear_error(&error);
      }
      const gint count = atspi_text_get_character_count(text.get(), &error);
      g_clear_error(&error);
      auto head = cut_to_utf16_units(
          take_string(atspi_text_get_text(text.get(), 0, std::min<gint>(count, kContextReadLimit), &error)),
          kContextReadLimit);
      g_clear_error(&error);
      auto cps = decode(head);
      if (cps.size() > kContextKeepChars) cps.erase(0, cps.size() - kContextKeepChars);
      out.element_text = encode(cps);
      out.takes_text = true;
    } else {
      // No text to read, and no string value to take it from: an editing or document
      // element, or one that says it is editable, still takes typed text.
      out.takes_text = is_text_role(obj) || is_editable(obj);
    }
    return out;
  }

  // A text field's whole text, as a writable string value gives it elsewhere: single- and
  // multi-line fields that can be edited are read whole; other text (documents, terminals,
  // read-only views) up to kElementReadLimit UTF-16 units.
  static std::optional<std::string> read_element_text(AtspiAccessible* obj) {
    GPtr<AtspiText> text(atspi_accessible_get_text_iface(obj));
    if (!text) return std::nullopt;
    GError* error = nullptr;
    const gint count = atspi_text_get_character_count(text.get(), &error);
    if (error || count <= 0) {
      g_clear_error(&error);
      return std::nullopt;
    }
    const bool whole = is_field(obj);
    auto all = take_string(atspi_text_get_text(text.get(), 0, whole ? count : std::min<gint>(count, kElementReadLimit), &error));
    const bool failed = error != nullptr;
    g_clear_error(&error);
    if (!whole) all = cut_to_utf16_units(all, kElementReadLimit);
    if (failed || all.empty()) return std::nullopt;
    return all;
  }

  static std::optional<Rect> read_caret_rect(AtspiAccessible* obj) {
    GPtr<AtspiText> text(atspi_accessible_get_text_iface(obj));
    if (!text) return std::nullopt;
    GError* error = nullptr;
    const gint caret = atspi_text_get_caret_offset(text.get(), &error);
    g_clear_error(&error);
    if (caret < 0) return std::nullopt;
    if (auto r = char_rect(text.get(), caret); r && r->bottom > r->top) {
      return Rect{r->left, r->top, r->left + 1, r->bottom};
    }
    // At the end of the text there is no character under the caret: use the one before it.
    if (caret > 0) {
      if (auto r = char_rect(text.get(), caret - 1); r && r->bottom > r->top) {
        return Rect{r->right, r->top, r->right + 1, r->bottom};
      }
    }
    return std::nullopt;
  }

  static std::optional<Rect> read_element_rect(AtspiAccessible* obj) {
    GPtr<AtspiComponent> component(atspi_accessible_get_component_iface(obj));
    if (!component) return std::nullopt;
    GError* error = nullptr;
    AtspiRect* r = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, &error);
    g_clear_error(&error);
    if (!r) return std::nullopt;
    Rect out{r->x, r->y, r->x + r->width, r->y + r->height};
    g_free(r);
    return out;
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

  std::optional<pid_t> active_pid() {
    std::lock_guard lock(x_mutex_);
    auto f = front();
    if (!f) return std::nullopt;
    Display* d = display_.get();
    auto pid = x11::get_cardinal(d, f->window, x11::atom(d, "_NET_WM_PID"));
    if (!pid || *pid == 0) return std::nullopt;
    return static_cast<pid_t>(*pid);
  }

  static bool has_state(AtspiAccessible* obj, AtspiStateType state) {
    GPtr<AtspiStateSet> set(atspi_accessible_get_state_set(obj));
    return set && atspi_state_set_contains(set.get(), state);
  }

  static bool is_editable(AtspiAccessible* obj) {
    GPtr<AtspiStateSet> set(atspi_accessible_get_state_set(obj));
    if (!set) return false;
    return atspi_state_set_contains(set.get(), ATSPI_STATE_EDITABLE) &&
           !atspi_state_set_contains(set.get(), ATSPI_STATE_READ_ONLY);
  }

  static std::optional<Rect> char_rect(AtspiText* text, gint offset) {
    GError* error = nullptr;
    AtspiRect* r = atspi_text_get_character_extents(text, offset, ATSPI_COORD_TYPE_SCREEN, &error);
    g_clear_error(&error);
    if (!r) return std::nullopt;
    Rect out{r->x, r->y, r->x + r->width, r->y + r->height};
    g_free(r);
    return out;
  }

  // Whether the element is a text field or a document (what takes typed text even when it
  // shows no text interface).
  static bool is_text_role(AtspiAccessible* obj) {
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(obj, &error);
    g_clear_error(&error);
    switch (role) {
      case ATSPI_ROLE_ENTRY: case ATSPI_ROLE_PASSWORD_TEXT: case ATSPI_ROLE_TEXT: case ATSPI_ROLE_EDITBAR:
      case ATSPI_ROLE_DOCUMENT_FRAME: case ATSPI_ROLE_DOCUMENT_TEXT: case ATSPI_ROLE_DOCUMENT_WEB:
      case ATSPI_ROLE_DOCUMENT_EMAIL: case ATSPI_ROLE_DOCUMENT_PRESENTATION: case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
        return true;
      default:
        return false;
    }
  }

  // An editable text field (single- or multi-line), as opposed to a document.
  static bool is_field(AtspiAccessible* obj) {
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(obj, &error);
    g_clear_error(&error);
    if (role != ATSPI_ROLE_ENTRY && role != ATSPI_ROLE_TEXT) return false;
    GPtr<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(obj));
    return editable && is_editable(obj);
  }

  // Depth-first search for the focused object below `node`, bounded by kMaxNodes visited and
  // by the deadline.
  static GPtr<AtspiAccessible> find_focused(AtspiAccessible* node, int& budget,
                                            std::chrono::steady_clock::time_point deadline) {
    if (--budget < 0 || std::chrono::steady_clock::now() > deadline) return nullptr;
    if (has_state(node, ATSPI_STATE_FOCUSED)) return GPtr<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(node)));
    GError* error = nullptr;
    const gint n = atspi_accessible_get_child_count(node, &error);
    g_clear_error(&error);
    if (n <= 0 || n > kMaxChildren) return nullptr;
    for (gint i = 0; i < n && budget > 0; ++i) {
      GPtr<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, &error));
      g_clear_error(&error);
      if (!child) continue;
      if (!has_state(child.get(), ATSPI_STATE_SHOWING) && !has_state(child.get(), ATSPI_STATE_FOCUSED)) continue;
      if (auto found = find_focused(child.get(), budget, deadline)) return found;
    }
    return nullptr;
  }

  // The focused accessible of the application with `pid`, or nullptr. The last one found is
  // asked first, so sampling the caret does not walk the tree each time. On AT-SPI's turn.
  GPtr<AtspiAccessible> focused_object(pid_t pid) {
    if (!ensure_atspi()) return nullptr;
    if (last_focused_ && last_pid_ == pid && has_state(last_focused_.get(), ATSPI_STATE_FOCUSED)) {
      return GPtr<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(last_focused_.get())));
    }
    last_focused_.reset();
    auto found = search_focused(pid);
    if (found) {
      last_focused_.reset(static_cast<AtspiAccessible*>(g_object_ref(found.get())));
      last_pid_ = pid;
    }
    return found;
  }

  GPtr<AtspiAccessible> search_focused(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kFocusSearchBudget;
    GPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    GError* error = nullptr;
    const gint apps = atspi_accessible_get_child_count(desktop.get(), &error);
    g_clear_error(&error);
    for (gint a = 0; a < apps; ++a) {
      GPtr<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), a, &error));
      g_clear_error(&error);
      if (!app) continue;
      const guint app_pid = atspi_accessible_get_process_id(app.get(), &error);
      g_clear_error(&error);
      if (static_cast<pid_t>(app_pid) != pid) continue;
      const gint windows = atspi_accessible_get_child_count(app.get(), &error);
      g_clear_error(&error);
      for (gint w = 0; w < windows; ++w) {
        GPtr<AtspiAccessible> window(atspi_accessible_get_child_at_index(app.get(), w, &error));
        g_clear_error(&error);
        if (!window || !has_state(window.get(), ATSPI_STATE_ACTIVE)) continue;
        int budget = kMaxNodes;
        if (auto found = find_focused(window.get(), budget, deadline)) return found;
      }
    }
    return nullptr;
  }

  bool ensure_atspi() {
    if (!atspi_ready_) {
      if (atspi_init() < 0) return false;  // 1 = already initialised
      atspi_set_timeout(kAtspiTimeoutMs, kAtspiTimeoutMs * 2);
      atspi_ready_ = true;
    }
    return true;
  }

  std::mutex x_mutex_;
  x11::DisplayPtr display_;
  // Touched only on AT-SPI's turn.
  bool atspi_ready_ = false;
  GPtr<AtspiAccessible> last_focused_;
  pid_t last_pid_ = 0;
};

}  // namespace

std::string process_name_from_exe(const std::string& exe_name) { return FocusX11::process_name_of(exe_name); }

std::shared_ptr<FocusQueries> make_x11_focus_queries() {
  auto display = x11::open_display();
  if (!display) return nullptr;
  return std::make_shared<FocusX11>(std::move(display));
}

}  // namespace vl::platform
