#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "common/owner_only.hpp"

namespace vl {
namespace fs = std::filesystem;

fs::path json_tmp_path(const fs::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    name += ".json.tmp";
  } else {
    name = name.substr(0, dot + 1) + "json.tmp";
  }
  return path.parent_path() / name;
}

namespace {

std::string errno_text(const char* step, int error = errno) {
  return std::string(step) + ": " + std::strerror(error);
}

// Runs a system call again for as long as a signal interrupts it.
template <class Call>
auto retry(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Closes `fd` once, keeping the errno of the step before it.
void close_quietly(int fd) {
  const int saved = errno;
  ::close(fd);  // never retried: on Linux the descriptor is gone even after EINTR
  errno = saved;
}

// Writes all bytes; false with errno set on the first failure.
bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = retry([&] { return ::write(fd, p, left); });
    if (n < 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Writes all bytes and syncs them; false with errno set on the first failure.
bool write_all_and_sync(int fd, std::string_view bytes) {
  return write_all(fd, bytes) && retry([&] { return ::fsync(fd); }) == 0;
}

// Copies the rest of `from` into `to` a block at a time and syncs it; false with errno set on
// the first failure, EFBIG when more than `max_bytes` come.
bool copy_all_and_sync(int from, int to, std::size_t max_bytes) {
  char buffer[1 << 16];
  std::size_t copied = 0;
  for (;;) {
    const ssize_t n = retry([&] { return ::read(from, buffer, sizeof buffer); });
    if (n < 0) return false;
    if (n == 0) break;
    copied += static_cast<std::size_t>(n);
    if (copied > max_bytes) {
      errno = EFBIG;
      return false;
    }
    if (!write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)))) return false;
  }
  return retry([&] { return ::fsync(to); }) == 0;
}

// A save's own temporary beside `path`: json_tmp_path(path) + ".XXXXXX", created exclusively
// (an entry of that name, a link included, is never opened) with mode 0600, and flocked for
// as long as the save holds it so that a sweep by another save passes it over. -1 with
// `error` set when none can be made.
int open_temporary(const fs::path& path, fs::path& tmp, std::string& error) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string unique = json_tmp_path(path).string() + ".XXXXXX";
    int fd = retry([&] { return ::mkostemp(unique.data(), O_CLOEXEC); });
    if (fd < 0) {
      error = errno_text("create temporary");
      return -1;
    }
    struct stat mine {}, named {};
    // A sweep may have taken the name between its creation and the lock: then another one.
    if (retry([&] { return ::flock(fd, LOCK_EX); }) == 0 && ::fstat(fd, &mine) == 0 &&
        ::lstat(unique.c_str(), &named) == 0 && mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
      tmp = unique;
      return fd;
    }
    ::close(fd);
  }
  error = "create temporary: it kept disappearing";
  return -1;
}

// Whether `name` is one of the temporaries of `path`: its json_tmp_path name, which earlier
// versions wrote through, or that name with a six-character unique suffix.
bool is_temporary_name(const std::string& name, const std::string& fixed) {
  if (name == fixed) return true;
  if (name.size() != fixed.size() + 7 || !name.starts_with(fixed) || name[fixed.size()] != '.') return false;
  return std::all_of(name.end() - 6, name.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Removes the temporaries of `path` that no save holds any more (a save killed midway, or
// one of an earlier version): plain files only, each locked first so that a save in
// progress, which holds its lock, is left alone.
void sweep_stale_temporaries(const fs::path& path) {
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string fixed = json_tmp_path(path).filename().string();
  const int dir = retry([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dir < 0) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!is_temporary_name(name, fixed)) continue;
    const int fd = retry([&] { return ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) continue;
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev)
      ::unlinkat(dir, name.c_str(), 0);
    ::close(fd);
  }
  ::close(dir);
}

void sync_folder(const fs::path& path) {
  // The parent is a path of its own: a c_str() taken from the temporary would dangle.
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  int dir = retry([&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dir < 0) return;
  retry([&] { return ::fsync(dir); });
  ::close(dir);
}

}  // namespace

namespace {

std::string too_large_text(std::size_t max_bytes) {
  return max_bytes >= (1u << 20) ? fmt::format("文件超过 {} MB 的上限", max_bytes >> 20)
                                 : fmt::format("文件超过 {} 字节的上限", max_bytes);
}

// Opens for reading without waiting: a FIFO with no writer opens at once (and is then refused
// for what it is) instead of blocking the caller for good.
int open_for_reading(const fs::path& path, int extra_flags) {
  return retry([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags); });
}

// The whole content of the open `fd`, when it is a regular file of at most `max_bytes`; the
// bound holds while the file grows under the read too. With PastBound::keep_start a larger
// file gives its first `max_bytes`. Closes `fd`.
std::expected<std::string, std::string> read_open_file(int fd, std::size_t max_bytes,
                                                       PastBound past = PastBound::fail) {
  const bool keep_start = past == PastBound::keep_start;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = errno;
    const mode_t mode = info.st_mode;
    close_quietly(fd);
    if (mode == 0) return std::unexpected(std::string(std::strerror(error)));
    if (S_ISDIR(mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
    return std::unexpected(std::string(kNotRegularFileText));
  }
  if (!keep_start && info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    ::close(fd);
    return std::unexpected(too_large_text(max_bytes));
  }
  std::string out;
  if (info.st_size > 0) out.reserve(std::min(static_cast<size_t>(info.st_size), max_bytes));
  char buffer[1 << 16];
  for (;;) {
    const size_t left = max_bytes - out.size();  // one byte more tells a file past the bound
    if (keep_start && left == 0) break;
    const size_t room = left < sizeof buffer ? left + (keep_start ? 0 : 1) : sizeof buffer;
    ssize_t n = retry([&] { return ::read(fd, buffer, room); });
    if (n < 0) {
      std::string error = std::strerror(errno);
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > max_bytes) {
      ::close(fd);
      return std::unexpected(too_large_text(max_bytes));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::expected<std::string, std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  // Nothing but a regular file is opened: opening a device may already act on it.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) return std::unexpected(std::string(kNotRegularFileText));
  int fd = open_for_reading(path, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return read_open_file(fd, max_bytes);
}

std::expected<std::string, std::string> read_stored_file(const fs::path& path, std::size_t max_bytes,
                                                         PastBound past) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return std::unexpected(std::string(std::strerror(errno)));
  int fd = -1;
  if (S_ISLNK(named.st_mode)) {
    // The user's own link (a settings file kept elsewhere) is followed when nobody else can
    // change it or where it leads.
    if (auto own = owner_only_file(path); !own) return std::unexpected(own.error());
    fd = open_for_reading(path, 0);
  } else {
    if (!S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) return std::unexpected(std::string(kNotRegularFileText));
    fd = open_for_reading(path, O_NOFOLLOW);  // a link put there meanwhile is not followed
  }
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
    if (auto own = owner_only_descriptor(fd, path); !own) {
      ::close(fd);
      return std::unexpected(own.error());
    }
  }
  return read_open_file(fd, max_bytes, past);
}

namespace {

// write_file_atomic with the temporary filled by `fill`, which writes and syncs it (false with
// errno set when that fails).
std::expected<void, std::string> replace_atomically(const fs::path& path, const std::function<bool(int fd)>& fill) {
  std::error_code ec;
  const fs::path folder = fs::absolute(path, ec).parent_path();
  if (ec) return std::unexpected(ec.message());
  // Another account that may change the folder could swap the file for its own once written.
  if (auto own = owner_only_folder(folder); !own) return std::unexpected(own.error());
  sweep_stale_temporaries(path);
  fs::path tmp;
  std::string error;
  int fd = open_temporary(path, tmp, error);
  // Writing the target in place would leave it torn or empty if the program died midway:
  // better to keep the old content and report the save as failed.
  if (fd < 0) return std::unexpected(error);
  if (!fill(fd)) {
    std::string err = errno_text("write");
    ::unlink(tmp.c_str());  // never leave a torn temporary, never touch the target
    close_quietly(fd);
    return std::unexpected(err);
  }
  if (retry([&] { return ::rename(tmp.c_str(), path.c_str()); }) != 0) {
    std::string err = errno_text("rename");
    ::unlink(tmp.c_str());  // each save makes its own: a kept one would pile up
    close_quietly(fd);
    return std::unexpected(err);
  }
  ::close(fd);  // only now: the lock kept sweeps away from the temporary until it had its name
  sync_folder(path);  // make the rename itself durable
  return {};
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes) {
  return replace_atomically(path, [bytes](int fd) { return write_all_and_sync(fd, bytes); });
}

std::expected<void, std::string> write_file_atomic_pieces(const fs::path& path,
                                                          const std::function<bool(const PieceWriter&)>& produce) {
  return replace_atomically(path, [&produce](int fd) {
    const PieceWriter writer = [fd](std::string_view piece) { return write_all(fd, piece); };
    return produce(writer) && retry([&] { return ::fsync(fd); }) == 0;
  });
}

bool copy_aside(const fs::path& path, const fs::path& backup, std::size_t max_copy_bytes) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || S_ISDIR(named.st_mode)) return false;
  if (S_ISREG(named.st_mode) && named.st_size >= 0 && static_cast<std::uintmax_t>(named.st_size) <= max_copy_bytes) {
    const int fd = open_for_reading(path, O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat opened {};
    bool copied = false;
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
      // A block at a time: a large file costs no more memory than a small one.
      copied = replace_atomically(backup, [&](int out) { return copy_all_and_sync(fd, out, max_copy_bytes); })
                   .has_value();
    }
    ::close(fd);
    return copied;
  }
  // A link, a FIFO, a device or a file too large to copy is moved aside whole: nothing is
  // read, and what a link names stays as it is.
  std::error_code ec;
  const fs::path folder = fs::absolute(backup, ec).parent_path();
  if (ec || !owner_only_folder(folder)) return false;
  if (retry([&] { return ::rename(path.c_str(), backup.c_str()); }) != 0) return false;
  sync_folder(backup);
  return true;
}

namespace {

// Whether the regular files `a` and `b` hold the same bytes; compared a block at a time, so
// a large file costs no more memory than a small one.
bool same_bytes(const fs::path& a, const fs::path& b) {
  const int fa = open_for_reading(a, O_NOFOLLOW);
  const int fb = open_for_reading(b, O_NOFOLLOW);
  bool same = fa >= 0 && fb >= 0;
  struct stat sa {}, sb {};
  same = same && ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 && S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) &&
         sa.st_size == sb.st_size;
  static constexpr std::size_t kBlock = 64 * 1024;
  std::string block_a(same ? kBlock : 0, '\0'), block_b(same ? kBlock : 0, '\0');
  while (same) {
    const ssize_t na = retry([&] { return ::read(fa, block_a.data(), kBlock); });
    if (na <= 0) {
      same = na == 0 && retry([&] { return ::read(fb, block_b.data(), 1); }) == 0;
      break;
    }
    std::size_t got = 0;
    while (same && got < static_cast<std::size_t>(na)) {
      const ssize_t nb = retry([&] { return ::read(fb, block_b.data() + got, static_cast<std::size_t>(na) - got); });
      if (nb <= 0) same = false;
      else got += static_cast<std::size_t>(nb);
    }
    same = same && std::memcmp(block_a.data(), block_b.data(), got) == 0;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

}  // namespace

bool keep_earlier_copy(const fs::path& path, const fs::path& backup) {
  struct stat earlier {};
  if (::lstat(backup.c_str(), &earlier) != 0) return errno == ENOENT;
  if (!S_ISREG(earlier.st_mode) || same_bytes(path, backup)) return true;
  const std::string stem = backup.stem().string();
  const std::string extension = backup.extension().string();
  for (unsigned n = 1; n < 1'000'000; ++n) {
    const fs::path moved = backup.parent_path() / fmt::format("{}.{}{}", stem, n, extension);
    // Never onto a name that is taken: that would be the loss this avoids.
    if (retry([&] { return ::renameat2(AT_FDCWD, backup.c_str(), AT_FDCWD, moved.c_str(), RENAME_NOREPLACE); }) == 0) {
      sync_folder(backup);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

void SaveMutex::owe_backup(fs::path from, fs::path to) {
  std::lock_guard lock(mutex_);
  owed_.emplace(std::move(from), std::move(to));
}

bool SaveMutex::settle_backup() {
  if (!owed_) return true;
  std::error_code ec;
  // The unusable file is gone (removed by the user): there is nothing left to protect.
  if (!fs::exists(fs::symlink_status(owed_->first, ec)) && !ec) {
    owed_.reset();
    return true;
  }
  if (!keep_earlier_copy(owed_->first, owed_->second) || !copy_aside(owed_->first, owed_->second)) return false;
  owed_.reset();
  return true;
}

bool SaveMutex::backup_owed() {
  std::lock_guard lock(mutex_);
  return owed_.has_value();
}

std::string backup_owed_error(const fs::path& path) {
  return "not saved: " + path.filename().string() +
         " could not be read and no copy of it could be made, so it is left as it is";
}

}  // namespace vl
