#include "shell/gtk/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/owner_only.hpp"

namespace vl::shell::gtk {
namespace {

constexpr std::size_t kMaxMessage = 64 * 1024;

std::string errno_text(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const auto& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<void, std::string> hand_over(const std::filesystem::path& socket_path,
                                           const InstanceMessage& message,
                                           std::chrono::milliseconds connect_wait) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return std::unexpected("instance socket path too long");
  Json body = {{"args", message.args}, {"cwd", message.cwd}};
  const std::string text = json_dump(body);
  // The first instance may hold the lock but not listen yet: keep trying for a moment.
  const auto deadline = std::chrono::steady_clock::now() + connect_wait;
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text("socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bool ok = send_all(fd, text);
      ::close(fd);
      if (ok) return {};
      return std::unexpected("the running instance closed the connection");
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("the running instance does not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

InstanceGuard::InstanceGuard(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)),
      listen_fd_(std::exchange(other.listen_fd_, -1)),
      socket_path_(std::move(other.socket_path_)) {}

InstanceGuard::~InstanceGuard() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    std::error_code ec;
    std::filesystem::remove(socket_path_, ec);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the flock
}

std::optional<InstanceMessage> InstanceGuard::accept_message(std::chrono::milliseconds read_timeout) {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // Only a process of the same user may bring the window forward.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + read_timeout;
  char buf[4096];
  bool complete = false;
  while (text.size() <= kMaxMessage) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!complete) return std::nullopt;
  auto json = json_parse(text);
  if (!json || !json->is_object()) return std::nullopt;
  InstanceMessage message;
  try {
    message.args = json->at("args").get<std::vector<std::string>>();
    message.cwd = json->at("cwd").get<std::string>();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return message;
}

namespace {

// A folder another account cannot have planted or changed: a real directory (not a link),
// owned by this user, that nobody else may write.
bool is_private_folder(const std::filesystem::path& dir) {
  struct stat info {};
  return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
         owner_only_entry(dir, info).has_value();
}

// The first by name of this user's own "<name>-XXXXXX" folders in `temp_dir`.
std::optional<std::filesystem::path> own_fallback_folder(const std::filesystem::path& temp_dir, const std::string& name) {
  const std::string prefix = name + "-";
  std::optional<std::filesystem::path> first;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(temp_dir, ec)) {
    const auto file = entry.path().filename().string();
    if (file.starts_with(prefix) && file.size() == prefix.size() + 6 && is_private_folder(entry.path()) &&
        (!first || entry.path() < *first))
      first = entry.path();
  }
  return first;
}

}  // namespace

std::filesystem::path default_runtime_dir(const std::filesystem::path& temp_dir) {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) return dir;
  const std::string name = fmt::format("vocalith-runtime-{}", ::getuid());
  // A fallback folder of our own, once there, is where every start goes: the fixed name may be
  // free again by the next start (whoever squatted it removed it), and a start that took it
  // then would find no lock there and run beside the instance in the fallback.
  if (auto own = own_fallback_folder(temp_dir, name)) return *own;
  const auto fixed = temp_dir / name;
  if (::mkdir(fixed.c_str(), 0700) == 0 || is_private_folder(fixed)) return fixed;
  // The fixed name is taken by something that is not ours (another account can create it
  // first in a shared temporary folder): a fresh folder of our own.
  std::string pattern = (temp_dir / (name + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fixed;  // refused by claim_single_instance with its own text
  // Two starts that both found the name taken made one each: both go on in the first.
  return own_fallback_folder(temp_dir, name).value_or(std::filesystem::path(pattern));
}

std::filesystem::path default_runtime_dir() {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  return default_runtime_dir(ec ? std::filesystem::path("/tmp") : temp);
}

std::expected<std::optional<InstanceGuard>, std::string> claim_single_instance(
    const std::filesystem::path& runtime_dir, std::string_view app_id,
    const InstanceMessage& message, std::chrono::milliseconds connect_wait) {
  // The lock and the socket must live where no other user can put or swap them.
  if (!is_private_folder(runtime_dir))
    return std::unexpected(fmt::format("{} is not a private folder of this user", runtime_dir.string()));
  if (auto ok = owner_only_folder(runtime_dir); !ok) return std::unexpected(ok.error());
  const auto lock_path = runtime_dir / fmt::format("{}.lock", app_id);
  const auto socket_path = runtime_dir / fmt::format("{}.sock", app_id);
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return std::unexpected(errno_text(lock_path.string()));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) {
      errno = err;
      return std::unexpected(errno_text("flock"));
    }
    if (auto sent = hand_over(socket_path, message, connect_wait); !sent) {
      return std::unexpected(sent.error());
    }
    return std::optional<InstanceGuard>{};
  }
  // We hold the lock, so a socket file left there belongs to a dead instance.
  std::error_code ec;
  std::filesystem::remove(socket_path, ec);
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) {
    ::close(lock_fd);
    return std::unexpected("instance socket path too long");
  }
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd, 8) != 0) {
    auto text = errno_text(socket_path.string());
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(lock_fd);
    return std::unexpected(text);
  }
  ::chmod(socket_path.c_str(), 0600);
  return std::optional<InstanceGuard>{InstanceGuard(lock_fd, listen_fd, socket_path)};
}

}  // namespace vl::shell::gtk
