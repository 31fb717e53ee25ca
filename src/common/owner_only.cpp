#include "common/owner_only.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace vl {
namespace {

namespace fs = std::filesystem;

bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Runs a reentrant account look-up with a buffer that grows while the entry does not fit.
template <class Lookup>
bool look_up(Lookup lookup) {
  std::vector<char> buffer(1024);
  for (;;) {
    const int rc = lookup(buffer);
    if (rc != ERANGE) return rc == 0;
    if (buffer.size() >= (1u << 20)) return false;
    buffer.resize(buffer.size() * 4);
  }
}

// Whether an account other than `owner` has `gid` as its primary group. The walk shares the
// C library's one position in the database, so walks never overlap in this process.
bool someone_else_has_primary_group(uid_t owner, gid_t gid) {
  static std::mutex walk_mutex;
  std::lock_guard lock(walk_mutex);
  ::setpwent();
  bool found = false;
  std::vector<char> buffer(4096);
  for (;;) {
    passwd entry{};
    passwd* result = nullptr;
    const int rc = ::getpwent_r(&entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (rc != 0 || result == nullptr) break;
    if (entry.pw_gid == gid && entry.pw_uid != owner) {
      found = true;
      break;
    }
  }
  ::endpwent();
  return found;
}

std::string errno_text(const fs::path& path, int error = errno) {
  return fmt::format("{}：{}", path.string(), std::strerror(error));
}

// One folder on the way down to what is checked, as written: a link is judged by where it
// leads and must itself be trusted.
std::expected<void, std::string> check_step(const fs::path& dir, bool sticky_ok) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return std::unexpected(errno_text(dir));
  if (S_ISLNK(info.st_mode)) {
    if (!trusted_owner(info.st_uid)) return std::unexpected(fmt::format("{} 是其他用户的链接", dir.string()));
    if (::stat(dir.c_str(), &info) != 0) return std::unexpected(errno_text(dir));
  }
  if (!S_ISDIR(info.st_mode)) return std::unexpected(fmt::format("{} 不是文件夹", dir.string()));
  return owner_only_entry(dir, info, sticky_ok);
}

// Every folder from the root down to `dir` in its spelling.
std::expected<void, std::string> check_steps(const fs::path& dir, OwnerOnlyOptions options) {
  fs::path prefix;
  for (auto part = dir.begin(); part != dir.end(); ++part) {
    prefix /= *part;
    if (part->empty()) continue;
    if (options.make_missing && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(errno_text(prefix));
    if (auto ok = check_step(prefix, options.sticky_ok || std::next(part) != dir.end()); !ok) return ok;
  }
  return {};
}

}  // namespace

bool is_private_group(uid_t owner, gid_t gid) {
  // Entries point into the look-up's buffer: what is needed is copied out while it lives.
  std::string name;
  bool primary = false;
  if (!look_up([&](std::vector<char>& b) {
        passwd account{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(owner, &account, b.data(), b.size(), &found);
        if (rc == 0 && found != nullptr) {
          name = account.pw_name;
          primary = account.pw_gid == gid;
        }
        return rc;
      }) ||
      name.empty() || !primary)
    return false;
  bool alone = false;
  if (!look_up([&](std::vector<char>& b) {
        group entry{};
        group* found = nullptr;
        const int rc = ::getgrgid_r(gid, &entry, b.data(), b.size(), &found);
        if (rc == 0 && found != nullptr) {
          alone = name == entry.gr_name;
          for (char** member = entry.gr_mem; alone && member && *member; ++member) alone = name == *member;
        }
        return rc;
      }) ||
      !alone)
    return false;
  return !someone_else_has_primary_group(owner, gid);
}

std::expected<void, std::string> owner_only_entry(const fs::path& path, const struct stat& info, bool sticky_ok) {
  if (!trusted_owner(info.st_uid)) return std::unexpected(fmt::format("{} 属于其他用户", path.string()));
  const bool others_write = (info.st_mode & S_IWOTH) != 0;
  const bool group_writes = (info.st_mode & S_IWGRP) != 0;
  if (sticky_ok && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0) return {};
  if (others_write || (group_writes && !is_private_group(info.st_uid, info.st_gid)))
    return std::unexpected(fmt::format("{} 可被其他用户写入", path.string()));
  return {};
}

std::expected<void, std::string> owner_only_folder(const fs::path& dir, OwnerOnlyOptions options) {
  if (!dir.is_absolute()) return std::unexpected(fmt::format("{} 不是绝对路径", dir.string()));
  fs::path written = dir.lexically_normal();
  if (written.filename().empty() && written.has_relative_path()) written = written.parent_path();  // "a/b/"
  if (auto ok = check_steps(written, options); !ok) return ok;
  // Then as it resolves: a trusted link may still lead through someone else's folder.
  std::error_code ec;
  const fs::path real = fs::canonical(written, ec);
  if (ec) return std::unexpected(fmt::format("{}：{}", written.string(), ec.message()));
  if (real == written) return {};
  return check_steps(real, {.sticky_ok = options.sticky_ok});
}

std::expected<void, std::string> owner_only_file(const fs::path& file) {
  if (auto ok = owner_only_folder(file.parent_path()); !ok) return ok;
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return std::unexpected(errno_text(file));
  fs::path real = file;
  if (S_ISLNK(info.st_mode)) {
    if (!trusted_owner(info.st_uid)) return std::unexpected(fmt::format("{} 是其他用户的链接", file.string()));
    std::error_code ec;
    real = fs::canonical(file, ec);
    if (ec) return std::unexpected(fmt::format("{}：{}", file.string(), ec.message()));
    if (auto ok = owner_only_folder(real.parent_path()); !ok) return ok;
    if (::lstat(real.c_str(), &info) != 0) return std::unexpected(errno_text(real));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(fmt::format("{} 不是普通文件", real.string()));
  return owner_only_entry(real, info);
}

}  // namespace vl
