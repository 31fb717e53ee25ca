#include "platform/linux/atspi_reads.hpp"

#include <glib-unix.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/linux/atspi_field_reads.hpp"
#include "platform/linux/atspi_field_search.hpp"
#include "platform/linux/atspi_protocol.hpp"

namespace vl::platform {

namespace {

using reader::Clock;

// The longest a question is worked on, whatever the program says it waits.
constexpr std::chrono::seconds kMaxQuestionTime{10};
// Meeting the registry before the first question.
constexpr std::chrono::seconds kPrepareLimit{5};
// Looks for the focused field in one question, each after the field found before had lost the
// focus by the end of its read.
constexpr int kMaxLooksWhileTheFocusMoves = 2;

// A question's answer: the search for the field, then the read of it, through the bounded
// calls.
class Reads {
 public:
  explicit Reads(std::chrono::milliseconds call_timeout) : calls_(call_timeout), search_(calls_), reads_(calls_) {}

  // `deadline`: when the program stops waiting; `moved_on`: whether it has stopped earlier.
  AccessibleAnswer answer(AccessibleAsk what, pid_t pid, bool first_of_dictation, Clock::time_point deadline,
                          std::function<bool()> moved_on) {
    calls_.begin_question(deadline, std::move(moved_on));
    AccessibleAnswer out;
    const bool text_wanted = what == AccessibleAsk::selection || what == AccessibleAsk::element_text;
    try {
      // The focus may move on while the field is looked at and read (the user tabs to the next
      // field): the field was focused when the look began, and an answer read from it once it
      // has lost the focus would put the pill beside the field the user has left. So it is
      // asked again after the read; a field the focus has left is looked for afresh, once, and
      // a focus moving on again meanwhile gives no answer from either field.
      for (int look = 1; look <= kMaxLooksWhileTheFocusMoves; ++look) {
        const auto found = search_.focused_field(pid, text_wanted, first_of_dictation && look == 1);
        if (const auto* nothing = std::get_if<reader::NothingFocused>(&found)) {
          out = AccessibleAnswer{.answered = true};
          out.selection.none_found = nothing->why;
          out.selection.focus_unnamed = nothing->focus_unnamed;
          break;
        }
        const auto* field = std::get_if<reader::Field>(&found);
        if (!field) {
          out = AccessibleAnswer{};
          break;
        }
        out = read(what, *field);
        if (calls_.has_state(field->object.get(), ATSPI_STATE_FOCUSED)) break;
        search_.forget();
        out = AccessibleAnswer{.answered = true};
        out.selection.none_found = "the focus moved on while the focused element was read";
        out.selection.focus_unnamed = true;  // the next read may find where it went
      }
    } catch (const reader::NoAnswer&) {
      // The field belongs to an application that does not answer: the next question about it
      // searches afresh.
      search_.forget();
      out = AccessibleAnswer{};
    }
    calls_.end_question();
    return out;
  }

  void prepare() { calls_.prepare(kPrepareLimit); }

  // When to stop working on a question the program waits for until `until`: early enough
  // that a call already under way when it comes (at most the call time-out) still ends
  // before the program stops waiting; at `until` itself when that is too close.
  Clock::time_point stop_time(Clock::time_point until) const {
    const auto now = Clock::now();
    until = std::min(until, now + kMaxQuestionTime);
    return until - calls_.call_timeout() > now ? until - calls_.call_timeout() : until;
  }

  bool worn_out() const { return calls_.worn_out(); }

 private:
  AccessibleAnswer read(AccessibleAsk what, const reader::Field& field) {
    AccessibleAnswer out{.answered = true};
    switch (what) {
      case AccessibleAsk::selection: out.selection = reads_.selection(field); break;
      case AccessibleAsk::element_text: out.text = reads_.element_text(field); break;
      case AccessibleAsk::caret_rect: out.rect = reads_.caret_rect(field); break;
      case AccessibleAsk::element_rect: out.rect = reads_.element_rect(field); break;
    }
    out.rect_in_window = out.rect && !field.on_screen;
    return out;
  }

  reader::AtspiCalls calls_;
  reader::FieldSearch search_;
  reader::FieldReads reads_;
};

// Everything written, or false (the program has gone; SIGPIPE is ignored).
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct ReaderLoop {
  Reads reads;
  GMainLoop* loop = nullptr;
  std::string pending;  // bytes read after the last whole line
};

// Whether more has arrived from the program than the question being answered: the program
// asks only once it has stopped waiting for the answer before.
bool program_moved_on(const ReaderLoop& self) {
  if (self.pending.find('\n') != std::string::npos) return true;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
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
    const auto question = parse_accessible_question(line);
    if (!question) continue;  // not a question of ours
    AccessibleAnswer answer{.answered = true};
    if (question->what) {
      answer = self.reads.answer(*question->what, question->pid, question->first_of_dictation,
                                 self.reads.stop_time(question->until),
                                 [&self] { return program_moved_on(self); });
    }
    if (!write_all(STDOUT_FILENO, accessible_answer_line(question->id, answer)) || self.reads.worn_out()) {
      g_main_loop_quit(self.loop);
      return G_SOURCE_REMOVE;
    }
  }
  if (self.pending.size() > kMaxAccessibleLine) self.pending.clear();
  return G_SOURCE_CONTINUE;
}

// The program's end of the socket closes when the program ends, however it ends: the reader
// ends with it at once, even inside a call to an application that does not answer. (A
// parent-death signal would not do: it follows the thread that started the reader, which
// may end long before the program.)
void end_with_the_program() {
  std::thread([] {
    pollfd p{STDIN_FILENO, 0, 0};  // only the hang-up (or an error) wakes it
    for (;;) {
      const int ready = ::poll(&p, 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      ::_exit(0);
    }
  }).detach();
}

}  // namespace

int run_accessibility_reader(std::span<const std::string> args) {
  std::signal(SIGPIPE, SIG_IGN);  // a program gone while an answer is written: the write fails
  end_with_the_program();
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

}  // namespace vl::platform
