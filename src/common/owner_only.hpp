// The one answer to "does only this user control this folder (or file)": asked before the
// program keeps its data, caches, sockets or downloads in a folder, and before it loads code
// from one. Another account that may write a folder, or any folder above it, can rename what
// the program put there and put its own in its place; that account then chooses what the
// program reads, runs or overwrites.
//
// A group may write a folder when that group is its owner's private group with no other
// member: the group of the same name that is the owner's primary group, lists nobody else
// and is nobody else's primary group. That is what a umask of 002 makes on the systems that
// give every user such a group (Ubuntu, Fedora). Unlike OpenSSH, which looks only at the
// group's member list, the accounts' primary groups are looked at too: an account whose
// primary group it is may write there as well.
//
// An extended access ACL counts as much as the mode: an entry that lets another user, or a
// group other than the owner's private one, write (as far as the ACL's mask lets it) makes the
// entry fail, and so does an ACL that cannot be read.
//
// Plain POSIX, any thread; each call reads the file system and the account database afresh.
// The failure text is the user's (Chinese), naming the path at fault.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>

namespace vl {

// Whether the entry that `info` (lstat or fstat of `path`) describes can be changed by this
// user and root alone: it belongs to one of them, and no one else may write it (see above for
// groups). `sticky_ok`: a folder open to all but sticky, as /tmp, where nobody may rename or
// remove another's entries, is accepted; for folders above what is checked, never for the
// folder the program writes into itself. The ACL is read from `path` (a link's is not
// looked for). Fails with "<path> 属于其他用户", "<path> 可被其他用户写入" or, when the ACL
// cannot be read, "<path>：无法读取访问控制列表（<reason>）".
std::expected<void, std::string> owner_only_entry(const std::filesystem::path& path, const struct stat& info,
                                                  bool sticky_ok = false);

// The same check of an open file or folder (`path` only names it in the failure): mode and
// ACL are read from the descriptor, so what was opened is what is judged.
std::expected<void, std::string> owner_only_descriptor(int fd, const std::filesystem::path& path);

struct OwnerOnlyOptions {
  bool make_missing = false;  // missing folders are made on the way with mode 0700
  bool sticky_ok = false;     // `dir` itself may be sticky and open to all (it only holds a private folder)
};

// Whether `dir`, an absolute path, and every folder above it, both as written and as it
// resolves, pass owner_only_entry (sticky accepted above `dir`). A link on the way is judged
// by where it leads and must itself be this user's or root's. Without make_missing a missing
// folder is an error. Fails with the text of the first folder at fault; nothing is made
// below it.
std::expected<void, std::string> owner_only_folder(const std::filesystem::path& dir, OwnerOnlyOptions options = {});

// Whether code loaded from `file` can only be this user's or root's: its folder passes
// owner_only_folder and the file is a plain file that passes owner_only_entry; a link is
// judged by where it leads (the link itself this user's or root's, the file it names and
// that file's folder checked the same way).
std::expected<void, std::string> owner_only_file(const std::filesystem::path& file);

// Whether group `gid` is the private group of the account `owner` (see above). Reads the
// account database; false when it cannot be read.
bool is_private_group(uid_t owner, gid_t gid);

}  // namespace vl
