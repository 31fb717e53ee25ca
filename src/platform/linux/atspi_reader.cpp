#include "platform/linux/atspi_reader.hpp"

#include <atspi/atspi.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/json.hpp"
#include "platform/linux/platform_linux.hpp"

extern char** environ;

namespace vl::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxNodes = 4000;
constexpr int kMaxChildren = 400;
// The search for the focused object gives up past this.
constexpr std::chrono::milliseconds kFocusSearchBudget{300};
// A reader that has not answered an earlier question for this long is replaced.
constexpr std::chrono::seconds kReaderStuck{3};
// A reader is started again at most this often (a reader that cannot run would otherwise be
// started for every question).
constexpr std::chrono::seconds kRestartPause{2};
// A question or an answer longer than this is not one of ours.
constexpr std::size_t kMaxLine = 1 << 20;

std::string_view ask_name(AccessibleAsk what) {
  switch (what) {
    case AccessibleAsk::selection: return "selection";
    case AccessibleAsk::element_text: return "element_text";
    case AccessibleAsk::caret_rect: return "caret_rect";
    case AccessibleAsk::element_rect: return "element_rect";
  }
  return "";
}

std::optional<AccessibleAsk> ask_from(std::string_view name) {
  for (auto what : {AccessibleAsk::selection, AccessibleAsk::element_text, AccessibleAsk::caret_rect,
                    AccessibleAsk::element_rect}) {
    if (ask_name(what) == name) return what;
  }
  return std::nullopt;
}

Json rect_json(const std::optional<Rect>& r) {
  if (!r) return nullptr;
  return Json::array({r->left, r->top, r->right, r->bottom});
}

std::optional<Rect> rect_from(const Json& j) {
  if (!j.is_array() || j.size() != 4) return std::nullopt;
  for (const auto& v : j) {
    if (!v.is_number_integer()) return std::nullopt;
  }
  return Rect{j[0].get<std::int32_t>(), j[1].get<std::int32_t>(), j[2].get<std::int32_t>(), j[3].get<std::int32_t>()};
}

std::string string_at(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool bool_at(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Everything written, or false (the other side has gone). Never raises SIGPIPE on a socket;
// the reader, whose standard output may be a pipe, ignores SIGPIPE.
bool send_all(int fd, std::string_view bytes, bool socket = true) {
  while (!bytes.empty()) {
    const ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The reader's side.

template <class T>
struct GUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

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

// An application let a call run into its time-out: the question ends unanswered.
struct NoAnswer {};

// The focused-element reads, on the reader's only thread. Every call that may reach an
// application goes through `call`, which ends the question at the first call that used up
// the time-out: whatever else the question needed from that application would cost as much.
class Reads {
 public:
  explicit Reads(std::chrono::milliseconds call_timeout)
      : call_timeout_(call_timeout), silence_(call_timeout * 9 / 10) {}

  AccessibleAnswer answer(AccessibleAsk what, pid_t pid) {
    AccessibleAnswer out;
    try {
      if (auto focused = focused_object(pid)) {
        switch (what) {
          case AccessibleAsk::selection: out.selection = read_selection(focused.get()); break;
          case AccessibleAsk::element_text: out.text = read_element_text(focused.get()); break;
          case AccessibleAsk::caret_rect: out.rect = read_caret_rect(focused.get()); break;
          case AccessibleAsk::element_rect: out.rect = read_element_rect(focused.get()); break;
        }
      }
      out.answered = true;
    } catch (const NoAnswer&) {
      // The cached object belongs to an application that does not answer: the next question
      // about it searches afresh.
      last_focused_.reset();
      return AccessibleAnswer{};
    }
    return out;
  }

 private:
  template <class F>
  auto call(F&& f) {
    const auto began = Clock::now();
    auto result = f();
    // A call that timed out has nothing to give back (a null object, -1, no text).
    if (judging_ && Clock::now() - began >= silence_) throw NoAnswer{};
    return result;
  }

  // The calls made meanwhile go to the registry and the bus, not to the application asked
  // about: one of them that is slow says nothing about that application.
  struct NotJudging {
    explicit NotJudging(Reads& reads) : reads(reads) { reads.judging_ = false; }
    ~NotJudging() { reads.judging_ = true; }
    Reads& reads;
  };

  // A call that reports a failure through a GError, which only means "nothing" here (and,
  // when asked, that it failed).
  template <class F>
  auto call_or_nothing(F&& f, bool* failed = nullptr) {
    return call([&] {
      GError* error = nullptr;
      auto result = f(&error);
      if (failed) *failed = error != nullptr;
      g_clear_error(&error);
      return result;
    });
  }

  static std::optional<Rect> take_rect(AtspiRect* r) {
    if (!r) return std::nullopt;
    Rect out{r->x, r->y, r->x + r->width, r->y + r->height};
    g_free(r);
    return out;
  }

  bool has_state(AtspiAccessible* obj, AtspiStateType state) {
    GPtr<AtspiStateSet> set(call([&] { return atspi_accessible_get_state_set(obj); }));
    return set && atspi_state_set_contains(set.get(), state);
  }

  bool is_editable(AtspiAccessible* obj) {
    GPtr<AtspiStateSet> set(call([&] { return atspi_accessible_get_state_set(obj); }));
    if (!set) return false;
    return atspi_state_set_contains(set.get(), ATSPI_STATE_EDITABLE) &&
           !atspi_state_set_contains(set.get(), ATSPI_STATE_READ_ONLY);
  }

  AtspiRole role_of(AtspiAccessible* obj) {
    return call_or_nothing([&](GError** error) { return atspi_accessible_get_role(obj, error); });
  }

  gint child_count(AtspiAccessible* obj) {
    return call_or_nothing([&](GError** error) { return atspi_accessible_get_child_count(obj, error); });
  }

  GPtr<AtspiAccessible> child_at(AtspiAccessible* obj, gint i) {
    return GPtr<AtspiAccessible>(
        call_or_nothing([&](GError** error) { return atspi_accessible_get_child_at_index(obj, i, error); }));
  }

  std::string text_of(AtspiText* text, gint start, gint end, bool* failed = nullptr) {
    return call_or_nothing([&](GError** error) { return take_string(atspi_text_get_text(text, start, end, error)); },
                           failed);
  }

  gint character_count(AtspiText* text, bool* failed = nullptr) {
    return call_or_nothing([&](GError** error) { return atspi_text_get_character_count(text, error); }, failed);
  }

  std::optional<Rect> char_rect(AtspiText* text, gint offset) {
    return take_rect(call_or_nothing(
        [&](GError** error) { return atspi_text_get_character_extents(text, offset, ATSPI_COORD_TYPE_SCREEN, error); }));
  }

  FocusedSelection read_selection(AtspiAccessible* obj) {
    FocusedSelection out;
    GPtr<AtspiText> text(call([&] { return atspi_accessible_get_text_iface(obj); }));
    if (text) {
      const gint n = call_or_nothing([&](GError** error) { return atspi_text_get_n_selections(text.get(), error); });
      if (n > 0) {
        AtspiRange* range = call_or_nothing([&](GError** error) { return atspi_text_get_selection(text.get(), 0, error); });
        if (range) {
          const gint start = range->start_offset;
          const gint end = std::min<gint>(range->end_offset, range->start_offset + gint(kSelectionReadLimit));
          g_free(range);
          auto sel = trimmed(cut_to_utf16_units(text_of(text.get(), start, end), kSelectionReadLimit));
          if (!sel.empty()) out.selected_text = std::move(sel);
        }
      }
      const gint count = character_count(text.get());
      auto head = cut_to_utf16_units(text_of(text.get(), 0, std::min<gint>(count, kContextReadLimit)), kContextReadLimit);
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
  std::optional<std::string> read_element_text(AtspiAccessible* obj) {
    GPtr<AtspiText> text(call([&] { return atspi_accessible_get_text_iface(obj); }));
    if (!text) return std::nullopt;
    bool failed = false;
    const gint count = character_count(text.get(), &failed);
    if (failed || count <= 0) return std::nullopt;
    const bool whole = is_field(obj);
    auto all = text_of(text.get(), 0, whole ? count : std::min<gint>(count, kElementReadLimit), &failed);
    if (!whole) all = cut_to_utf16_units(all, kElementReadLimit);
    if (failed || all.empty()) return std::nullopt;
    return all;
  }

  std::optional<Rect> read_caret_rect(AtspiAccessible* obj) {
    GPtr<AtspiText> text(call([&] { return atspi_accessible_get_text_iface(obj); }));
    if (!text) return std::nullopt;
    const gint caret = call_or_nothing([&](GError** error) { return atspi_text_get_caret_offset(text.get(), error); });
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

  std::optional<Rect> read_element_rect(AtspiAccessible* obj) {
    GPtr<AtspiComponent> component(call([&] { return atspi_accessible_get_component_iface(obj); }));
    if (!component) return std::nullopt;
    return take_rect(call_or_nothing(
        [&](GError** error) { return atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, error); }));
  }

  // Whether the element is a text field or a document (what takes typed text even when it
  // shows no text interface).
  bool is_text_role(AtspiAccessible* obj) {
    switch (role_of(obj)) {
      case ATSPI_ROLE_ENTRY: case ATSPI_ROLE_PASSWORD_TEXT: case ATSPI_ROLE_TEXT: case ATSPI_ROLE_EDITBAR:
      case ATSPI_ROLE_DOCUMENT_FRAME: case ATSPI_ROLE_DOCUMENT_TEXT: case ATSPI_ROLE_DOCUMENT_WEB:
      case ATSPI_ROLE_DOCUMENT_EMAIL: case ATSPI_ROLE_DOCUMENT_PRESENTATION: case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
        return true;
      default:
        return false;
    }
  }

  // An editable text field (single- or multi-line), as opposed to a document.
  bool is_field(AtspiAccessible* obj) {
    const AtspiRole role = role_of(obj);
    if (role != ATSPI_ROLE_ENTRY && role != ATSPI_ROLE_TEXT) return false;
    GPtr<AtspiEditableText> editable(call([&] { return atspi_accessible_get_editable_text_iface(obj); }));
    return editable && is_editable(obj);
  }

  // Depth-first search for the focused object below `node`, bounded by kMaxNodes visited and
  // by the deadline.
  GPtr<AtspiAccessible> find_focused(AtspiAccessible* node, int& budget, Clock::time_point deadline) {
    if (--budget < 0 || Clock::now() > deadline) return nullptr;
    if (has_state(node, ATSPI_STATE_FOCUSED)) return GPtr<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(node)));
    const gint n = child_count(node);
    if (n <= 0 || n > kMaxChildren) return nullptr;
    for (gint i = 0; i < n && budget > 0; ++i) {
      auto child = child_at(node, i);
      if (!child) continue;
      if (!has_state(child.get(), ATSPI_STATE_SHOWING) && !has_state(child.get(), ATSPI_STATE_FOCUSED)) continue;
      if (auto found = find_focused(child.get(), budget, deadline)) return found;
    }
    return nullptr;
  }

  // The focused accessible of the application with `pid`, or nullptr. The last one found is
  // asked first, so sampling the caret does not walk the tree each time.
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
    const auto deadline = Clock::now() + kFocusSearchBudget;
    for (auto& app : applications()) {
      guint app_pid = 0;
      {
        NotJudging bus(*this);
        app_pid = call_or_nothing([&](GError** error) { return atspi_accessible_get_process_id(app.get(), error); });
      }
      if (static_cast<pid_t>(app_pid) != pid) continue;
      const gint windows = child_count(app.get());
      for (gint w = 0; w < windows; ++w) {
        auto window = child_at(app.get(), w);
        if (!window || !has_state(window.get(), ATSPI_STATE_ACTIVE)) continue;
        int budget = kMaxNodes;
        if (auto found = find_focused(window.get(), budget, deadline)) return found;
      }
    }
    return nullptr;
  }

  // The accessible applications, as the registry lists them.
  std::vector<GPtr<AtspiAccessible>> applications() {
    NotJudging registry(*this);
    std::vector<GPtr<AtspiAccessible>> out;
    GPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return out;
    const gint apps = child_count(desktop.get());
    for (gint a = 0; a < apps; ++a) {
      if (auto app = child_at(desktop.get(), a)) out.push_back(std::move(app));
    }
    return out;
  }

 public:
  // Connects to the accessibility bus and meets the registry before the first question, so
  // that question is not the one to wait for it.
  void prepare() {
    if (ensure_atspi()) applications();
  }

 private:
  bool ensure_atspi() {
    if (!atspi_ready_) {
      if (atspi_init() < 0) return false;  // 1 = already initialised
      // Both bounds: libatspi otherwise gives an application it has just met up to 15 s.
      const int ms = static_cast<int>(call_timeout_.count());
      atspi_set_timeout(ms, ms);
      atspi_ready_ = true;
    }
    return true;
  }

  std::chrono::milliseconds call_timeout_;
  std::chrono::nanoseconds silence_;
  bool atspi_ready_ = false;
  bool judging_ = true;
  GPtr<AtspiAccessible> last_focused_;
  pid_t last_pid_ = 0;
};

struct ReaderLoop {
  Reads reads;
  GMainLoop* loop = nullptr;
  std::string pending;
};

std::string answer_line(Reads& reads, std::string_view line) {
  auto request = json_parse(line);
  Json reply = Json::object();
  if (!request || !request->is_object()) return {};
  auto id = request->find("id");
  reply["id"] = id != request->end() ? *id : Json(nullptr);
  const auto what = ask_from(string_at(*request, "ask"));
  auto pid_at = request->find("pid");
  const long long pid = pid_at != request->end() && pid_at->is_number_integer() ? pid_at->get<long long>() : 0;
  if (!what || pid <= 0) {
    reply["answered"] = true;
    return json_dump(reply) + "\n";
  }
  const AccessibleAnswer a = reads.answer(*what, static_cast<pid_t>(pid));
  reply["answered"] = a.answered;
  reply["selected"] = a.selection.selected_text;
  reply["element"] = a.selection.element_text;
  reply["takes"] = a.selection.takes_text;
  reply["text"] = a.text ? Json(*a.text) : Json(nullptr);
  reply["rect"] = rect_json(a.rect);
  return json_dump(reply) + "\n";
}

gboolean on_question(gint fd, GIOCondition, gpointer data) {
  auto& self = *static_cast<ReaderLoop*>(data);
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    g_main_loop_quit(self.loop);  // the program has gone
    return G_SOURCE_REMOVE;
  }
  self.pending.append(buf, static_cast<std::size_t>(n));
  for (std::size_t end; (end = self.pending.find('\n')) != std::string::npos;) {
    const std::string line = self.pending.substr(0, end);
    self.pending.erase(0, end + 1);
    std::string reply;
    try {
      reply = answer_line(self.reads, line);
    } catch (const std::exception&) {
      reply.clear();  // not a question of ours
    }
    if (!reply.empty() && !send_all(STDOUT_FILENO, reply, false)) {
      g_main_loop_quit(self.loop);
      return G_SOURCE_REMOVE;
    }
  }
  if (self.pending.size() > kMaxLine) self.pending.clear();
  return G_SOURCE_CONTINUE;
}

}  // namespace

AccessibilityReaderCommand self_accessibility_reader_command(std::chrono::milliseconds call_timeout) {
  std::error_code ec;
  AccessibilityReaderCommand command;
  command.program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) command.program = "/proc/self/exe";
  command.args = {std::string(kAccessibilityReaderFlag), std::to_string(call_timeout.count())};
  return command;
}

int run_accessibility_reader(std::span<const std::string> args) {
  // Never outlive the program, even in the middle of a call.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 0;
  std::signal(SIGPIPE, SIG_IGN);  // a program gone while an answer is written: the write fails
  auto timeout = kAccessibleCallTimeout;
  if (!args.empty()) {
    int ms = 0;
    const auto& a = args.front();
    if (auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), ms); ec == std::errc{} && ms > 0) {
      timeout = std::chrono::milliseconds(ms);
    }
  }
  // The default main context is the reader's own: libatspi's connection is dispatched there,
  // between questions.
  ReaderLoop self{Reads(timeout), g_main_loop_new(nullptr, FALSE), {}};
  self.reads.prepare();
  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_question, &self);
  g_main_loop_run(self.loop);
  g_main_loop_unref(self.loop);
  return 0;
}

namespace {

// The arguments of this process, when it was started as the reader.
std::optional<std::vector<std::string>> reader_args() {
  std::string all;
  if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.append(buf, n);
    std::fclose(f);
  }
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    const auto end = std::min(all.find('\0', start), all.size());
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (args.size() < 2 || args[1] != kAccessibilityReaderFlag) return std::nullopt;
  return std::vector<std::string>(args.begin() + 2, args.end());
}

// Before main: a reader never runs anything else of the binary it was started from (the
// program's start-up, or a test binary's tests).
[[gnu::constructor]] void run_as_reader_when_asked() {
  if (auto args = reader_args()) ::_exit(run_accessibility_reader(*args));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The program's side.

AccessibilityReader::AccessibilityReader(AccessibilityReaderCommand command, std::chrono::milliseconds wait_limit)
    : command_(std::move(command)), wait_limit_(wait_limit) {
  std::lock_guard lock(mutex_);
  ensure_running();
}

AccessibilityReader::~AccessibilityReader() {
  std::lock_guard lock(mutex_);
  stop();
}

void AccessibilityReader::stop() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  if (child_ > 0) {
    // Closing the socket ends a reader between questions; one inside a call is not waited for.
    ::kill(child_, SIGKILL);
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  child_ = -1;
  pending_.clear();
  behind_since_.reset();
}

bool AccessibilityReader::ensure_running() {
  if (child_ > 0) {
    const pid_t done = ::waitpid(child_, nullptr, WNOHANG);
    if (done == 0 && !(behind_since_ && Clock::now() - *behind_since_ > kReaderStuck)) return true;
    if (done != 0) child_ = -1;  // reaped (or gone): its number may belong to another process now
    stop();
  }
  const auto now = Clock::now();
  if (last_start_ && now - *last_start_ < kRestartPause) return false;
  last_start_ = now;

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  std::vector<std::string> args{command_.program.string()};
  args.insert(args.end(), command_.args.begin(), command_.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  // libatspi's warnings about applications would only clutter the program's output.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (rc != 0) {
    ::close(ends[0]);
    return false;
  }
  child_ = pid;
  socket_ = ends[0];
  return true;
}

std::optional<std::string> AccessibilityReader::next_line(Clock::time_point deadline) {
  for (;;) {
    if (auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{socket_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[8192];
    const ssize_t n = ::recv(socket_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      stop();  // the reader has ended; the next question starts another
      return std::nullopt;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    if (pending_.size() > kMaxLine) {
      stop();
      return std::nullopt;
    }
  }
}

AccessibleAnswer AccessibilityReader::ask(AccessibleAsk what, pid_t pid) {
  const auto deadline = Clock::now() + wait_limit_;
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!lock.try_lock_until(deadline)) return {};
  if (!ensure_running()) return {};
  const auto id = ++next_id_;
  Json request = {{"id", id}, {"ask", ask_name(what)}, {"pid", static_cast<long long>(pid)}};
  if (!send_all(socket_, json_dump(request) + "\n")) {
    stop();
    return {};
  }
  while (auto line = next_line(deadline)) {
    auto reply = json_parse(*line);
    if (!reply || !reply->is_object()) continue;
    const auto* got = reply->contains("id") ? &(*reply)["id"] : nullptr;
    if (!got || !got->is_number_unsigned() || got->get<std::uint64_t>() != id) {
      behind_since_.reset();  // the late answer to an earlier question: the reader has caught up
      continue;
    }
    behind_since_.reset();
    AccessibleAnswer out;
    out.answered = bool_at(*reply, "answered");
    out.selection.selected_text = string_at(*reply, "selected");
    out.selection.element_text = string_at(*reply, "element");
    out.selection.takes_text = bool_at(*reply, "takes");
    if (auto t = reply->find("text"); t != reply->end() && t->is_string()) out.text = t->get<std::string>();
    if (auto r = reply->find("rect"); r != reply->end()) out.rect = rect_from(*r);
    return out;
  }
  if (socket_ >= 0 && !behind_since_) behind_since_ = Clock::now();
  return {};
}

}  // namespace vl::platform
