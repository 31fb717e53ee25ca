#include "core/common/fs.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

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

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read error"));
  return std::move(out).str();
}

namespace {

std::string errno_text(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

// Writes all bytes and syncs them; false with errno set on the first failure.
bool write_all_and_sync(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return ::fsync(fd) == 0;
}

std::expected<void, std::string> write_direct(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text("open"));
  bool ok = write_all_and_sync(fd, bytes);
  std::string err = ok ? std::string() : errno_text("write");
  ::close(fd);
  if (!ok) return std::unexpected(err);
  return {};
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes) {
  const fs::path tmp = json_tmp_path(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    // No temporary file possible (read-only folder entry, odd file system): the only way
    // left to persist the data is writing the target itself.
    return write_direct(path, bytes);
  }
  if (!write_all_and_sync(fd, bytes)) {
    std::string err = errno_text("write");
    ::close(fd);
    ::unlink(tmp.c_str());  // never leave a torn temporary, never touch the target
    return std::unexpected(err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The old file and the complete temporary both stay, so nothing is lost.
    return std::unexpected(errno_text("rename"));
  }
  // Make the rename itself durable.
  if (int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

bool copy_aside(const fs::path& path, const fs::path& backup) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  return fs::copy_file(path, backup, fs::copy_options::overwrite_existing, ec) && !ec;
}

}  // namespace vl
