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
#include <vector>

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

// Why a step failed, in the user's words for the failures a user can mend.
std::string errno_reason(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT: return "磁盘空间不足";
    case EROFS: return "磁盘为只读";
    case EACCES:
    case EPERM: return "没有访问权限";
    default: return std::strerror(error);
  }
}

// The failed step and why.
std::string errno_text(const char* step, int error = errno) { return fmt::format("{}：{}", step, errno_reason(error)); }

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

// A save's own temporary beside `path`: json_tmp_path(path) + ".XXXXXX", created exclusively
// (an entry of that name, a link included, is never opened) with mode 0600, and flocked for
// as long as the save holds it so that a sweep by another save passes it over. -1 with
// `error` set when none can be made.
int open_temporary(const fs::path& path, fs::path& tmp, std::string& error) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string unique = json_tmp_path(path).string() + ".XXXXXX";
    int fd = retry([&] { return ::mkostemp(unique.data(), O_CLOEXEC); });
    if (fd < 0) {
      error = errno_text("创建临时文件失败");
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
  error = "创建临时文件失败：它一再被删除";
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

// Gives the finished temporary `tmp` its name: false with errno set when it cannot.
using Placement = std::function<bool(const fs::path& tmp)>;

// write_file_atomic with the temporary filled by `fill`, which writes and syncs it (false with
// errno set when that fails), and named by `place` (when given) instead of a rename onto `path`.
std::expected<void, std::string> replace_atomically(const fs::path& path, const std::function<bool(int fd)>& fill,
                                                    const Placement& place = nullptr) {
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
    std::string err = errno_text("写入失败");
    ::unlink(tmp.c_str());  // never leave a torn temporary, never touch the target
    close_quietly(fd);
    return std::unexpected(err);
  }
  const bool placed = place ? place(tmp) : retry([&] { return ::rename(tmp.c_str(), path.c_str()); }) == 0;
  if (!placed) {
    std::string err = errno_text("替换文件失败");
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

namespace {

bool all_zero(const char* bytes, std::size_t n) {
  return n == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, n - 1) == 0);
}

bool write_all_at(int fd, const char* bytes, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = retry([&] { return ::pwrite(fd, bytes, n, at); });
    if (w < 0) return false;
    bytes += w;
    n -= static_cast<std::size_t>(w);
    at += w;
  }
  return true;
}

// Copies the regular file open at `from` into `to` with its holes left as holes: only the
// regions the file system says hold data are read (a 1 GiB file that is one hole costs
// nothing), blocks of zeros in them are skipped too, and the copy gets the file's length.
// Syncs it. False with errno set on the first failure; also false, with `over` set, once more
// than `max_data` bytes would be written.
bool copy_sparse_and_sync(int from, int to, std::uintmax_t max_data, bool& over) {
  char buffer[1 << 16];
  std::uintmax_t written = 0;
  off_t offset = 0;
  for (;;) {
    off_t data = ::lseek(from, offset, SEEK_DATA);
    off_t hole = -1;
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole from here
    if (data < 0) {
      if (errno != EINVAL) return false;
      // A file system that cannot tell: everything to the end is data.
      struct stat info {};
      if (::fstat(from, &info) != 0) return false;
      data = offset;
      hole = std::max<off_t>(info.st_size, offset);
    } else {
      hole = ::lseek(from, data, SEEK_HOLE);
      if (hole < 0) return false;
    }
    off_t at = data;
    while (at < hole) {
      const auto want = static_cast<std::size_t>(std::min<off_t>(sizeof buffer, hole - at));
      const ssize_t n = retry([&] { return ::pread(from, buffer, want, at); });
      if (n < 0) return false;
      if (n == 0) break;  // cut short meanwhile
      if (!all_zero(buffer, static_cast<std::size_t>(n))) {
        written += static_cast<std::uintmax_t>(n);
        if (written > max_data) {
          over = true;
          return false;
        }
        if (!write_all_at(to, buffer, static_cast<std::size_t>(n), at)) return false;
      }
      at += n;
    }
    if (at == data) break;
    offset = at;
  }
  struct stat info {};
  if (::fstat(from, &info) != 0 || retry([&] { return ::ftruncate(to, info.st_size); }) != 0) return false;
  return retry([&] { return ::fsync(to); }) == 0;
}

// The offset of the first data at or after `at` in the open file, `end` when only a hole
// follows; `at` itself where the file system cannot tell.
off_t next_data(int fd, off_t at, off_t end) {
  const off_t data = ::lseek(fd, at, SEEK_DATA);
  if (data >= 0) return std::min(data, end);
  return errno == ENXIO ? end : at;
}

// Whether the regular file open at `fd` and the one at `other` hold the same bytes. Compared a
// block at a time where either holds data; where both are holes there is nothing to read, so
// a large sparse file costs no more than its data.
bool same_bytes(int fd, const fs::path& other) {
  const int fb = open_for_reading(other, O_NOFOLLOW);
  struct stat sa {}, sb {};
  bool same = fb >= 0 && ::fstat(fd, &sa) == 0 && ::fstat(fb, &sb) == 0 && S_ISREG(sb.st_mode) &&
              sa.st_size == sb.st_size;
  static constexpr std::size_t kBlock = 64 * 1024;
  std::string block_a(same ? kBlock : 0, '\0'), block_b(same ? kBlock : 0, '\0');
  const off_t end = sa.st_size;
  off_t at = 0;
  while (same) {
    at = std::min(next_data(fd, at, end), next_data(fb, at, end));
    if (at >= end) break;
    const auto want = static_cast<std::size_t>(std::min<off_t>(kBlock, end - at));
    const ssize_t na = retry([&] { return ::pread(fd, block_a.data(), want, at); });
    const ssize_t nb = retry([&] { return ::pread(fb, block_b.data(), want, at); });
    same = na > 0 && na == nb && std::memcmp(block_a.data(), block_b.data(), static_cast<std::size_t>(na)) == 0;
    at += na;
  }
  if (fb >= 0) ::close(fb);
  return same;
}

// `backup` itself for 0, "<stem>.N<ext>" beside it for N.
fs::path numbered_copy(const fs::path& backup, unsigned n) {
  if (n == 0) return backup;
  return backup.parent_path() / fmt::format("{}.{}{}", backup.stem().string(), n, backup.extension().string());
}

// The copies of one file kept so far: `backup` and its numbered names, regular files only.
struct KeptCopies {
  std::vector<fs::path> files;
  std::uintmax_t bytes = 0;  // what they take on disk
  fs::path oldest;
};

KeptCopies kept_copies(const fs::path& backup) {
  KeptCopies out;
  const fs::path folder = backup.parent_path().empty() ? fs::path(".") : backup.parent_path();
  const std::string name = backup.filename().string();
  const std::string head = backup.stem().string() + ".";
  const std::string tail = backup.extension().string();
  struct timespec oldest {};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string n = entry.path().filename().string();
    const bool numbered = n.size() > head.size() + tail.size() && n.starts_with(head) && n.ends_with(tail) &&
                          std::all_of(n.begin() + static_cast<std::ptrdiff_t>(head.size()),
                                      n.end() - static_cast<std::ptrdiff_t>(tail.size()),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
    struct stat info {};
    if ((n != name && !numbered) || ::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    out.files.push_back(entry.path());
    out.bytes += static_cast<std::uintmax_t>(info.st_blocks) * 512;
    if (out.oldest.empty() || info.st_mtim.tv_sec < oldest.tv_sec ||
        (info.st_mtim.tv_sec == oldest.tv_sec && info.st_mtim.tv_nsec < oldest.tv_nsec)) {
      oldest = info.st_mtim;
      out.oldest = entry.path();
    }
  }
  return out;
}

// Moves `from` to the first free numbered name of `backup`, never over anything there.
// False with errno set when it cannot.
bool move_to_first_free(const fs::path& from, const fs::path& backup) {
  for (unsigned n = 0; n < 100'000; ++n) {
    const fs::path to = numbered_copy(backup, n);
    if (retry([&] { return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE); }) == 0) {
      sync_folder(to);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

std::string mib(std::uintmax_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20)); }

}  // namespace

KeptCopy keep_broken_copy(const fs::path& path, const fs::path& backup, std::uintmax_t bound, CopyFailure* failure,
                          HeldWarnings* held) {
  const auto fail = [failure](std::string why, bool unreadable = false) {
    if (failure) *failure = {std::move(why), unreadable};
    return KeptCopy::failed;
  };
  const auto move_aside = [&](KeptCopy done) {
    return move_to_first_free(path, backup) ? done : fail(errno_text("移动失败"));
  };
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return errno == ENOENT ? KeptCopy::gone : fail(errno_text("读取失败"));
  if (S_ISDIR(named.st_mode)) return fail(std::string(std::strerror(EISDIR)));
  std::error_code ec;
  const fs::path folder = fs::absolute(backup, ec).parent_path();
  if (ec) return fail(ec.message());
  if (auto own = owner_only_folder(folder); !own) return fail(own.error());
  // The user's own link is read as the load read it: what it names is copied.
  int fd = -1;
  if (S_ISREG(named.st_mode)) {
    fd = open_for_reading(path, O_NOFOLLOW);
    if (fd < 0) return fail(errno_reason(errno), true);
  } else if (S_ISLNK(named.st_mode) && owner_only_file(path)) {
    fd = open_for_reading(path, 0);
  }
  struct stat opened {};
  if (fd >= 0 && (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  // A link, a FIFO, a device: moved aside whole, nothing read; it takes no room.
  if (fd < 0) return move_aside(KeptCopy::moved);

  const KeptCopies copies = kept_copies(backup);
  for (const auto& copy : copies.files) {
    if (same_bytes(fd, copy)) {
      ::close(fd);
      return KeptCopy::already;
    }
  }
  const std::uintmax_t room = copies.bytes >= bound ? 0 : bound - copies.bytes;
  const auto takes = static_cast<std::uintmax_t>(opened.st_blocks) * 512;
  if (takes <= room) {
    bool grew = false;  // its data came to more than the room (it grew meanwhile)
    auto made = replace_atomically(
        backup, [&](int out) { return copy_sparse_and_sync(fd, out, room, grew); },
        [&](const fs::path& tmp) { return move_to_first_free(tmp, backup); });
    ::close(fd);
    if (made) return KeptCopy::copied;
    if (!grew) {
      warn_or_hold(held, fmt::format("{}: no copy could be kept aside: {}", path.filename().string(), made.error()));
      return fail(std::move(made.error()));
    }
  } else {
    ::close(fd);
  }
  if (copies.files.empty()) {
    // The first copy holds what was lost first: too large to copy, the file itself goes aside.
    warn_or_hold(held, fmt::format("{} takes {} on disk, more than its copies may: moved aside whole instead of copied",
                                   path.filename().string(), mib(takes)));
    return move_aside(KeptCopy::moved);
  }
  warn_or_hold(held, fmt::format("{} ({}) is not kept aside: its {} earlier copies take {} of the {} they may; the "
                                 "oldest, {}, is kept, and the next save replaces this one",
                                 path.filename().string(), mib(takes), copies.files.size(), mib(copies.bytes),
                                 mib(bound), copies.oldest.filename().string()));
  return KeptCopy::over_bound;
}

void SaveMutex::owe_backup(fs::path from, fs::path to) {
  std::lock_guard lock(mutex_);
  owed_.emplace(std::move(from), std::move(to));
}

std::expected<void, std::string> SaveMutex::settle_backup(HeldWarnings* held) {
  if (!owed_) return {};
  CopyFailure failure;
  if (keep_broken_copy(owed_->first, owed_->second, kMaxKeptCopiesBytes, &failure, held) == KeptCopy::failed) {
    const std::string name = owed_->first.filename().string();
    if (failure.unreadable) {
      return std::unexpected(fmt::format("{} 无法读取（{}），请修正它的访问权限；为免丢失它的内容，另存一份副本之前不会覆盖它",
                                         name, failure.why));
    }
    return std::unexpected(
        fmt::format("{} 的内容无法使用，覆盖它之前须先另存一份副本，但副本未能写入（{}）", name, failure.why));
  }
  owed_.reset();
  return {};
}

std::expected<void, std::string> SaveMutex::save(const std::function<std::expected<void, std::string>()>& write,
                                                 HeldWarnings* held) {
  bool changed = false;
  std::expected<void, std::string> saved;
  {
    std::lock_guard lock(*this);
    saved = settle_backup(held);
    if (saved) saved = write();
    save_owed_ = !saved;
    if (report_.record) changed = report_.record(saved ? nullptr : &saved.error());
  }
  if (changed && report_.changed) report_.changed();
  return saved;
}

bool SaveMutex::backup_owed() {
  std::lock_guard lock(mutex_);
  return owed_.has_value();
}

}  // namespace vl
