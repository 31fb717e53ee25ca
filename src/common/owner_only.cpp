#include "common/owner_only.hpp"

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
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

// What one entry of an access ACL grants, as far as the rule below needs it.
struct AclEntry {
  acl_tag_t tag = ACL_UNDEFINED_TAG;
  id_t id = 0;  // the user or group a named entry (ACL_USER, ACL_GROUP) is for
  bool writes = false;
};

struct AclFree {
  void operator()(void* object) const { ::acl_free(object); }
};
using AclHandle = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// Reads the access ACL (acl_get_file or acl_get_fd): the caller frees it; NULL with errno set.
using AclRead = std::function<acl_t()>;

// The access ACL's entries. An entry without an extended ACL reads as the three entries of
// its mode; a file system that keeps no ACLs at all gives none, so the mode alone counts.
// Fails with errno's value when it cannot be read.
std::expected<std::vector<AclEntry>, int> access_acl(const AclRead& read) {
  const AclHandle acl(read());
  if (!acl) {
    if (errno == ENOTSUP || errno == EOPNOTSUPP) return std::vector<AclEntry>{};
    return std::unexpected(errno);
  }
  std::vector<AclEntry> entries;
  acl_entry_t entry = nullptr;
  for (int got = ::acl_get_entry(acl.get(), ACL_FIRST_ENTRY, &entry); got != 0;
       got = ::acl_get_entry(acl.get(), ACL_NEXT_ENTRY, &entry)) {
    if (got < 0) return std::unexpected(errno);
    AclEntry read_entry;
    acl_permset_t permissions = nullptr;
    if (::acl_get_tag_type(entry, &read_entry.tag) != 0 || ::acl_get_permset(entry, &permissions) != 0)
      return std::unexpected(errno);
    const int writes = ::acl_get_perm(permissions, ACL_WRITE);
    if (writes < 0) return std::unexpected(errno);
    read_entry.writes = writes == 1;
    if (read_entry.tag == ACL_USER || read_entry.tag == ACL_GROUP) {
      const std::unique_ptr<void, AclFree> qualifier(::acl_get_qualifier(entry));
      if (!qualifier) return std::unexpected(errno);
      read_entry.id = read_entry.tag == ACL_USER ? *static_cast<const uid_t*>(qualifier.get())
                                                 : *static_cast<const gid_t*>(qualifier.get());
    }
    entries.push_back(read_entry);
  }
  return entries;
}

// The rule of owner_only_entry once the mode and the ACL are known. With an extended ACL the
// mode's group bits are its mask; the owning group's own entry, a named user's and a named
// group's all write only when the mask lets them.
std::expected<void, std::string> judge_entry(const fs::path& path, const struct stat& info, bool sticky_ok,
                                             const AclRead& read_acl) {
  if (!trusted_owner(info.st_uid)) return std::unexpected(fmt::format("{} 属于其他用户", path.string()));
  if (sticky_ok && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0) return {};
  const auto refused = [&] { return std::unexpected(fmt::format("{} 可被其他用户写入", path.string())); };
  if ((info.st_mode & S_IWOTH) != 0) return refused();
  std::vector<AclEntry> acl;
  if (!S_ISLNK(info.st_mode)) {
    auto read = access_acl(read_acl);
    if (!read) {
      // What cannot be read cannot be vouched for.
      return std::unexpected(fmt::format("{}：无法读取访问控制列表（{}）", path.string(), std::strerror(read.error())));
    }
    acl = std::move(*read);
  }
  const AclEntry* mask = nullptr;
  for (const auto& entry : acl)
    if (entry.tag == ACL_MASK) mask = &entry;
  // With a mask the mode's group bits are the mask, not the owning group's own entry.
  bool group_writes = mask == nullptr && (info.st_mode & S_IWGRP) != 0;
  const bool mask_writes = mask == nullptr || mask->writes;
  for (const auto& entry : acl) {
    if (!mask_writes || !entry.writes) continue;
    if (entry.tag == ACL_GROUP_OBJ) group_writes = true;
    if (entry.tag == ACL_USER && entry.id != info.st_uid && !trusted_owner(entry.id)) return refused();
    if (entry.tag == ACL_GROUP && !is_private_group(info.st_uid, entry.id)) return refused();
  }
  if (group_writes && !is_private_group(info.st_uid, info.st_gid)) return refused();
  return {};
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
  return judge_entry(path, info, sticky_ok, [&path] { return ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS); });
}

std::expected<void, std::string> owner_only_descriptor(int fd, const fs::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno_text(path));
  return judge_entry(path, info, false, [fd] { return ::acl_get_fd(fd); });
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
