#include "shell/gtk/trusted_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace vl::shell::gtk {
namespace {

namespace fs = std::filesystem;

bool trusted_owner(const struct stat& info) { return info.st_uid == ::getuid() || info.st_uid == 0; }

bool others_may_write(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Why `dir`, a folder above what is checked, lets someone else swap what is below it; nullopt
// when it does not. A link is judged by where it leads, and the link itself must be trusted.
std::optional<std::string> unsafe_above(const fs::path& dir) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return fmt::format("{}: {}", dir.string(), std::strerror(errno));
  if (S_ISLNK(info.st_mode) && !trusted_owner(info)) return fmt::format("{} is a link of another account", dir.string());
  if (::stat(dir.c_str(), &info) != 0) return fmt::format("{}: {}", dir.string(), std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) return fmt::format("{} is not a folder", dir.string());
  if (!trusted_owner(info)) return fmt::format("{} belongs to another account", dir.string());
  if (others_may_write(info) && (info.st_mode & S_ISVTX) == 0)
    return fmt::format("{} may be written by other accounts", dir.string());
  return std::nullopt;
}

// Every folder from the root down to `dir`, as written and as it resolves; missing ones are
// made (0700) when `make` is set.
std::optional<std::string> unsafe_chain(const fs::path& dir, bool make) {
  if (!dir.is_absolute()) return fmt::format("{} is not an absolute path", dir.string());
  fs::path prefix;
  for (const auto& part : dir.lexically_normal()) {
    prefix /= part;
    if (part.empty()) continue;
    if (make && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return fmt::format("{}: {}", prefix.string(), std::strerror(errno));
    if (auto why = unsafe_above(prefix)) return why;
  }
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  if (ec) return fmt::format("{}: {}", dir.string(), ec.message());
  prefix.clear();
  for (const auto& part : real) {
    prefix /= part;
    if (auto why = unsafe_above(prefix)) return why;
  }
  return std::nullopt;
}

// A real file or folder (no link) of this user or root that nobody else may write.
std::optional<std::string> unsafe_code_entry(const fs::path& path, bool folder) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fmt::format("{}: {}", path.string(), std::strerror(errno));
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
    return fmt::format("{} is not a plain {}", path.string(), folder ? "folder" : "file");
  if (!trusted_owner(info)) return fmt::format("{} belongs to another account", path.string());
  if (others_may_write(info)) return fmt::format("{} may be written by other accounts", path.string());
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> open_private_folder(const fs::path& dir) {
  if (auto why = unsafe_chain(dir.parent_path(), true)) return std::unexpected(*why);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(fmt::format("{} is not a folder", dir.string()));
    return std::unexpected(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  }
  struct stat info {};
  std::optional<std::string> why;
  if (::fstat(fd, &info) != 0) {
    why = fmt::format("{}: {}", dir.string(), std::strerror(errno));
  } else if (info.st_uid != ::getuid()) {
    why = fmt::format("{} belongs to another account", dir.string());
  } else if ((info.st_mode & 0077) != 0 && ::fchmod(fd, 0700) != 0) {
    why = fmt::format("{}: {}", dir.string(), std::strerror(errno));
  }
  ::close(fd);
  if (why) return std::unexpected(*why);
  return {};
}

std::expected<fs::path, std::string> page_channel_folder(const fs::path& program_dir) {
  const fs::path dir = program_dir / "page_channel";
  if (auto why = unsafe_chain(program_dir, false)) return std::unexpected(*why);
  if (auto why = unsafe_code_entry(dir, true)) return std::unexpected(*why);
  if (auto why = unsafe_code_entry(dir / kPageChannelFile, false)) return std::unexpected(*why);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename() != kPageChannelFile)
      return std::unexpected(fmt::format("{} holds {} besides the channel", dir.string(), entry.path().filename().string()));
  }
  if (ec) return std::unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
  return dir;
}

}  // namespace vl::shell::gtk
