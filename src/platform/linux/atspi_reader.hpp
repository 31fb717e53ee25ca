// Where the program's AT-SPI client calls run: in a child process of the program, the
// accessibility reader (an executable of its own beside the program's, atspi_reads.hpp),
// never in the program itself.
//
// libatspi is not thread-safe, and the program's own accessibility bridge (GTK's atk-bridge,
// which answers other programs' questions about the program's windows) shares its one D-Bus
// connection with the client calls, dispatched by the GTK main loop. A client call on
// another thread ran the bridge's and libatspi's handlers beside the GTK thread and
// corrupted the heap; a client call on the GTK thread held the windows (and the pages'
// bridge) for as long as the application asked took to answer, which for a hung application
// is the whole D-Bus time-out, again and again. The reader has a connection, a main context
// and a thread of its own, so a call there can wait for an application without anything of
// the program waiting with it.
//
// The program asks one question at a time over a socket (one JSON line each way) and waits
// at most a bound for the answer; the question carries that bound, and the reader drops a
// question the program no longer waits for. An application that lets a call reach its time-out ends
// that question at once: the answer says it did not answer, and the program's focus queries
// then leave it alone until the next dictation (see FocusX11::new_dictation).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/atspi_protocol.hpp"

namespace vl::platform {

// How to start the reader: `program` with `args`.
struct AccessibilityReaderCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};
// The reader's executable beside the running program's (kAccessibilityReaderProgram in the
// folder of /proc/self/exe), with the call time-out. Whether it may be run is checked at each
// start (see AccessibilityReader).
AccessibilityReaderCommand accessibility_reader_beside_program(
    std::chrono::milliseconds call_timeout = kAccessibleCallTimeout);

// The program's side: the reader process, started at construction and again whenever it
// ended or stopped answering, from whichever thread asks: it lives until it ends or is
// replaced, not with the thread that started it. Its executable is run only from a folder
// that only this user (or root) controls. Thread-safe; questions are answered one at a time.
class AccessibilityReader {
 public:
  // `wait_limit` bounds each question as the caller sees it, its wait for an earlier
  // question included; it should exceed the reader's own call time-out.
  AccessibilityReader(AccessibilityReaderCommand command, std::chrono::milliseconds wait_limit);
  ~AccessibilityReader();
  AccessibilityReader(const AccessibilityReader&) = delete;
  AccessibilityReader& operator=(const AccessibilityReader&) = delete;

  // `first_of_dictation`: see AccessibleQuestion.
  AccessibleAnswer ask(AccessibleAsk what, pid_t pid, bool first_of_dictation = false);

 private:
  bool ensure_running();  // mutex_ held
  void stop();            // mutex_ held
  // The next line from the reader, waiting until `deadline`; nullopt at the deadline or
  // when the reader has ended.
  std::optional<std::string> next_line(std::chrono::steady_clock::time_point deadline);

  std::timed_mutex mutex_;
  AccessibilityReaderCommand command_;
  std::chrono::milliseconds wait_limit_;
  pid_t child_ = -1;
  int socket_ = -1;
  std::string pending_;  // bytes read after the last whole line
  std::uint64_t next_id_ = 0;
  // An earlier question went unanswered: its answer may still come, before any other.
  std::optional<std::chrono::steady_clock::time_point> behind_since_;
  std::optional<std::chrono::steady_clock::time_point> last_start_;
  std::string refused_;  // why the executable was last refused (said once)
};

}  // namespace vl::platform
