#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

// Writes all bytes and syncs them; false with errno set on the first failure.
bool write_all_and_sync(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = retry([&] { return ::write(fd, p, left); });
    if (n < 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return retry([&] { return ::fsync(fd); }) == 0;
}

// Opens a temporary file beside `path` for writing: the fixed sibling name first, a unique
// name when that one is taken by something this process cannot truncate.
int open_temporary(const fs::path& path, fs::path& tmp, std::string& error) {
  tmp = json_tmp_path(path);
  int fd = retry([&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); });
  if (fd >= 0) return fd;
  error = errno_text("create temporary");
  std::string unique = tmp.string() + ".XXXXXX";
  fd = retry([&] { return ::mkostemp(unique.data(), O_CLOEXEC); });
  if (fd < 0) {
    error += "; " + errno_text("create unique temporary");
    return -1;
  }
  tmp = unique;
  return fd;
}

// Unique temporaries that a killed save left beside `path` (json_tmp_path plus ".XXXXXX").
// Only called by a save that itself needed one, under the file's save mutex.
void remove_stale_unique_temporaries(const fs::path& path, const fs::path& current) {
  const std::string prefix = json_tmp_path(path).filename().string() + ".";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path.parent_path().empty() ? "." : path.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix) && entry.path() != current &&
        entry.is_regular_file(ec))
      fs::remove(entry.path(), ec);
  }
}

void sync_folder(const fs::path& path) {
  const char* dir_name = path.parent_path().empty() ? "." : path.parent_path().c_str();
  int dir = retry([&] { return ::open(dir_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dir < 0) return;
  retry([&] { return ::fsync(dir); });
  ::close(dir);
}

}  // namespace

std::expected<std::string, std::string> read_file(const fs::path& path) {
  int fd = retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(error)));
  }
  std::string out;
  if (info.st_size > 0) out.reserve(static_cast<size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = retry([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) {
      std::string error = std::strerror(errno);
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes) {
  fs::path tmp;
  std::string error;
  int fd = open_temporary(path, tmp, error);
  // Writing the target in place would leave it torn or empty if the program died midway:
  // better to keep the old content and report the save as failed.
  if (fd < 0) return std::unexpected(error);
  if (!write_all_and_sync(fd, bytes)) {
    std::string err = errno_text("write");
    close_quietly(fd);
    ::unlink(tmp.c_str());  // never leave a torn temporary, never touch the target
    return std::unexpected(err);
  }
  ::close(fd);
  if (retry([&] { return ::rename(tmp.c_str(), path.c_str()); }) != 0) {
    std::string err = errno_text("rename");
    // The fixed sibling stays for the next save to overwrite; a unique one would pile up.
    if (tmp != json_tmp_path(path)) ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  sync_folder(path);  // make the rename itself durable
  if (tmp != json_tmp_path(path)) remove_stale_unique_temporaries(path, tmp);
  return {};
}

bool copy_aside(const fs::path& path, const fs::path& backup) {
  auto bytes = read_file(path);
  return bytes && write_file_atomic(backup, *bytes).has_value();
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
  if (!copy_aside(owed_->first, owed_->second)) return false;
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
