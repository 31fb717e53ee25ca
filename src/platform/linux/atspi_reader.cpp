#include "platform/linux/atspi_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <spdlog/spdlog.h>

#include "common/owner_only.hpp"

extern char** environ;

namespace vl::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A reader that has not answered an earlier question for this long is replaced.
constexpr std::chrono::seconds kReaderStuck{3};
// A reader is started again at most this often (a reader that cannot run would otherwise be
// started for every question).
constexpr std::chrono::seconds kRestartPause{2};

// Everything written, or false (the reader has gone). Never raises SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

AccessibilityReaderCommand accessibility_reader_beside_program(std::chrono::milliseconds call_timeout) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  AccessibilityReaderCommand command;
  // Without the program's own path there is no folder to look in: a relative name is refused
  // at the start, never looked up.
  command.program = ec ? std::filesystem::path(kAccessibilityReaderProgram) : exe.parent_path() / kAccessibilityReaderProgram;
  command.args = {std::to_string(call_timeout.count())};
  return command;
}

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
    spdlog::info("accessibility: the reader {}; starting another", done != 0 ? "ended" : "stopped answering");
    stop();
  }
  const auto now = Clock::now();
  if (last_start_ && now - *last_start_ < kRestartPause) return false;
  last_start_ = now;

  // Only code that nobody but this user (or root) can have put there is run.
  if (auto ok = owner_only_file(command_.program); !ok) {
    if (refused_ != ok.error()) spdlog::warn("accessibility: the reader is not started: {}", ok.error());
    refused_ = ok.error();
    return false;
  }
  refused_.clear();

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
    if (pending_.size() > kMaxAccessibleLine) {
      stop();
      return std::nullopt;
    }
  }
}

AccessibleAnswer AccessibilityReader::ask(AccessibleAsk what, pid_t pid, bool first_of_dictation) {
  const auto deadline = Clock::now() + wait_limit_;
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!lock.try_lock_until(deadline)) return {};
  if (!ensure_running()) return {};
  const auto id = ++next_id_;
  if (!send_all(socket_, accessible_question_line(
                                {.id = id, .what = what, .pid = pid, .until = deadline, .first_of_dictation = first_of_dictation}))) {
    stop();
    return {};
  }
  while (auto line = next_line(deadline)) {
    auto reply = parse_accessible_answer(*line);
    if (!reply) continue;
    behind_since_.reset();  // any answer, a late one to an earlier question too: the reader has caught up
    if (reply->first == id) return std::move(reply->second);
  }
  if (socket_ >= 0 && !behind_since_) behind_since_ = Clock::now();
  return {};
}

}  // namespace vl::platform
