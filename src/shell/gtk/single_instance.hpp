// One running instance per user session: the first process holds an flock on
// "<app id>.lock" and listens on "<app id>.sock", both in the user's runtime folder; a later
// process finds the lock taken, hands its argument list and working folder over through the
// socket and ends. Plain POSIX; the shell watches the listening socket from its event loop.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::shell::gtk {

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

// The first instance's hold: the lock and the listening socket, released on destruction.
class InstanceGuard {
 public:
  InstanceGuard(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  InstanceGuard(InstanceGuard&& other) noexcept;
  InstanceGuard& operator=(InstanceGuard&&) = delete;
  ~InstanceGuard();

  int listen_fd() const { return listen_fd_; }
  // Accepts one waiting connection and reads its message (never blocks longer than
  // `read_timeout`). nullopt when none waits, the peer is another user, or the message is
  // broken. Any single thread.
  std::optional<InstanceMessage> accept_message(std::chrono::milliseconds read_timeout);

 private:
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
};

// $XDG_RUNTIME_DIR, else a private folder of this user under the temporary folder: a
// "vocalith-runtime-<uid>-XXXXXX" of ours when there is one (the first by name), else
// "vocalith-runtime-<uid>" when it is (or can be made) ours and nobody else may write it
// (owner_only.hpp), otherwise a fresh
// "vocalith-runtime-<uid>-XXXXXX", which every later start then finds first. Any thread.
std::filesystem::path default_runtime_dir();
// The same with the temporary folder given (tests).
std::filesystem::path default_runtime_dir(const std::filesystem::path& temp_dir);

// Claims the instance for `app_id`. Returns the guard when this process is the first; nullopt
// when a running instance took `message` (this process should end); an error text when the
// folder is unusable or the running instance did not answer within `connect_wait`.
std::expected<std::optional<InstanceGuard>, std::string> claim_single_instance(
    const std::filesystem::path& runtime_dir, std::string_view app_id,
    const InstanceMessage& message, std::chrono::milliseconds connect_wait);

}  // namespace vl::shell::gtk
