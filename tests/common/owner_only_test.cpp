// The one check of "does only this user control this folder", asked as an ordinary account:
// each row makes an account with its own private group (as useradd does on Ubuntu, Fedora
// and Debian), gives it a folder, and asks the check from a child process running as that
// account. Needs root to make accounts; skipped otherwise.
#include "common/owner_only.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;

// True only when the command exits with 0. Its output is dropped, so the caller has to check the
// result to notice a failure.
bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vl-owner-XXXXXX").string();
    // mkdtemp writes the final name into `pattern` itself and makes the folder with mode 0700. The
    // wider mode set next lets the test accounts pass through to the folders below.
    path = ::mkdtemp(pattern.data());
    ::chmod(path.c_str(), 0755);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Accounts and groups this test made, removed again however the test ends.
struct Accounts {
  // A name is listed only after the tool reported success, so the destructor does not remove an
  // account or group that was there before.
  std::vector<std::string> users, groups;
  // Returns the name, or an empty string on failure. The default option makes a group with the
  // account's own name, which is why the rows below can pass `user` where a group is expected.
  std::string add_user(const std::string& name, const std::string& options = "--user-group") {
    if (!sh(fmt::format("useradd --system --no-create-home {} {}", options, name))) return "";
    users.push_back(name);
    return name;
  }
  bool add_group(const std::string& name) {
    if (!sh("groupadd --system " + name)) return false;
    groups.push_back(name);
    return true;
  }
  ~Accounts() {
    // Newest first: a later account may have the first one's group as its primary group, and
    // userdel keeps a group that another account still uses that way.
    for (auto it = users.rbegin(); it != users.rend(); ++it) sh("userdel " + *it);
    for (const auto& group : groups) sh("groupdel " + group);
    for (const auto& user : users) sh("groupdel " + user);  // a private group userdel left
  }
};

// Runs the check of `dir` as `user` (with only its primary group) in a child process.
bool others_cannot_change_as(const std::string& user, const fs::path& dir) {
  const passwd* account = ::getpwnam(user.c_str());
  if (account == nullptr) return false;
  // Both ids are copied out at once, because getpwnam's record lies in static storage that a later
  // lookup may overwrite.
  const uid_t uid = account->pw_uid;
  const gid_t gid = account->pw_gid;
  const pid_t child = ::fork();
  // The child leaves through _exit on both paths, so it neither carries on with the test as a
  // second copy nor removes the folder and accounts the parent still needs.
  if (child == 0) {
    // The order matters: groups can be changed only while the process is still root, so setuid
    // comes last. Exit code 3 sets a failed switch apart from a refusal, which is 1.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    auto own = vl::owner_only_folder(dir);
    if (!own) std::fprintf(stderr, "    refused: %s\n", own.error().c_str());
    ::_exit(own ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Without this check a child that could not switch accounts would look like a refusal, and the
  // rows that expect one would pass for the wrong reason.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3) << "could not become " << user;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Each row makes a fresh account that owns home/.config, gives .config the row's mode, lets
// `arrange` alter groups or ACLs, and then asks twice: about .config and about a folder inside it.
TEST(OwnerOnly, AGroupMayWriteOnlyWhenItIsTheOwnersPrivateGroupAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "making accounts (useradd) needs root";
  struct Case {
    const char* name;
    mode_t mode;
    // Changes the accounts or the folder's group once the account `user` owns `home`.
    std::function<bool(Accounts&, const std::string& user, const fs::path& home)> arrange;
    bool accepted;
  };
  const auto nothing = [](Accounts&, const std::string&, const fs::path&) { return true; };
  const Case cases[] = {
      {"umask 022", 0755, nothing, true},
      {"umask 077", 0700, nothing, true},
      {"umask 002, the private group alone", 0775, nothing, true},
      {"umask 002, the user named in its own group", 0775,
       [](Accounts&, const std::string& user, const fs::path&) { return sh(fmt::format("gpasswd -a {0} {0}", user)); },
       true},
      {"umask 002, another account a member of the group", 0775,
       [](Accounts& accounts, const std::string& user, const fs::path&) {
         // The last argument of gpasswd names the group, here the first account's private one, so
         // the new account becomes a listed member of it.
         const std::string friend_name = accounts.add_user(user + "f");
         return !friend_name.empty() && sh(fmt::format("gpasswd -a {} {}", friend_name, user));
       },
       false},
      {"umask 002, the group another account's primary group", 0775,
       [](Accounts& accounts, const std::string& user, const fs::path&) {
         // The second account has the group as its primary group, which stands in its account
         // record and not in the group's member list. Reading the member list alone would miss it.
         return !accounts.add_user(user + "p", "--gid " + user).empty();
       },
       false},
      {"a shared group without members", 0775,
       [](Accounts& accounts, const std::string& user, const fs::path& home) {
         // Nobody is a member of this group, yet the folder is refused: an empty group is not the
         // owner's private group, and members can be added later.
         return accounts.add_group(user + "s") && sh(fmt::format("chgrp {}s '{}'", user, home.string()));
       },
       false},
      {"a shared group, not writable", 0755,
       [](Accounts& accounts, const std::string& user, const fs::path& home) {
         // The same change of group as in the row before, but mode 0755 gives the group no write
         // permission, so it does not matter whose group it is.
         return accounts.add_group(user + "s") && sh(fmt::format("chgrp {}s '{}'", user, home.string()));
       },
       true},
      {"open to all", 0777, nothing, false},
      {"open to all but sticky: not for the folder written into", 01777, nothing, false},
      {"umask 002, the private group alone, an ACL entry lets another account write", 0770,
       [](Accounts& accounts, const std::string& user, const fs::path& home) {
         // The owning group stays private here, so the named entry alone must cause the refusal.
         // setfacl works out a mask of rwx from the entries, which leaves the entry's write
         // permission in force.
         const std::string other = accounts.add_user(user + "a");
         return !other.empty() && sh(fmt::format("setfacl -m u:{}:rwx '{}'", other, home.string()));
       },
       false},
      {"umask 002, an ACL entry lets another account read only", 0770,
       [](Accounts& accounts, const std::string& user, const fs::path& home) {
         // The mask still contains write, because the owning group has rwx, but this entry grants
         // only read and search. The answer therefore needs the entry and the mask together.
         const std::string other = accounts.add_user(user + "a");
         return !other.empty() && sh(fmt::format("setfacl -m u:{}:rx '{}'", other, home.string()));
       },
       true},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the folder and so destroyed after it: the files are gone by the time their
    // owner's account is deleted.
    Accounts accounts;
    // The process id keeps two runs apart and the row number keeps rows apart: process 123456 in
    // row 2 gives "vlown23456r2". Some rows add one more letter for a second account or group.
    const std::string user = fmt::format("vlown{}r{}", ::getpid() % 100000, row++);
    ASSERT_FALSE(accounts.add_user(user).empty());
    TempDir dir;
    const fs::path home = dir.path / "home";
    const fs::path config = home / ".config";
    fs::create_directories(config);
    ASSERT_TRUE(sh(fmt::format("chown -R {0}:{0} '{1}'", user, home.string())));
    ::chmod(home.c_str(), 0700);
    ::chmod(config.c_str(), c.mode);
    // Comes after the chmod calls on purpose: once a folder has an extended ACL, the group bits
    // given to chmod set the ACL's mask instead of the owning group's entry.
    ASSERT_TRUE(c.arrange(accounts, user, config));
    EXPECT_EQ(others_cannot_change_as(user, config), c.accepted);
    // A folder above may be open to all when sticky, as /tmp is; the same rules otherwise.
    const fs::path below = config / "Vocalith";
    fs::create_directory(below);
    ASSERT_TRUE(sh(fmt::format("chown {0}:{0} '{1}'", user, below.string())));
    ::chmod(below.c_str(), 0700);
    // Only mode 01777 gives two different answers. .config itself is refused, since anyone may
    // create files in it, but the sticky bit stops others from renaming or removing a folder they
    // do not own. With plain 0777 both answers are no.
    EXPECT_EQ(others_cannot_change_as(user, below), c.accepted || c.mode == 01777) << "a folder below it";
  }
}

// `entries` is left unquoted so that the shell splits it into separate arguments, as in "-m
// u:54321:rwx -m g::rx"; the path is quoted to stay in one piece.
bool setfacl(const std::string& entries, const fs::path& path) {
  return sh(fmt::format("setfacl {} '{}'", entries, path.string()));
}

// An extended ACL counts as much as the mode: another user or group it lets write (as far as
// its mask lets anyone) makes the entry fail, wherever the check is asked; 54321 stands for
// an account and a group of someone else (no such account needs to exist).
TEST(OwnerOnly, AnAclThatLetsAnotherAccountWriteFails) {
  // Fails instead of skipping, so a machine without the tool cannot report these rules as tested.
  // Unlike the test above, this one makes no accounts and does not ask for root.
  if (!sh("command -v setfacl")) GTEST_FAIL() << "setfacl is missing (package acl, scripts/setup --tests)";
  struct Case {
    const char* name;
    const char* acl;  // setfacl's arguments
    bool accepted;
  };
  // The last row keeps only a pointer into this string, so it has to outlive `cases`.
  const std::string self = fmt::format("-m u:{}:rwx", ::geteuid());
  // What this process makes belongs to its own group: accepted as writer only when private.
  const bool own_group_private = vl::is_private_group(::geteuid(), ::getegid());
  // An entry counts only as far as the mask allows: with u:54321:rwx and a mask of r-x, what
  // remains is r-x, and the folder is accepted. The same entry without a mask of its own is
  // refused, as setfacl then works out one that includes write.
  const Case cases[] = {
      {"another user may write", "-m u:54321:rwx", false},
      {"another user may write, the owning group may not", "-m u:54321:rwx -m g::rx", false},
      {"another user may only read", "-m u:54321:rx", true},
      {"another user's write masked out", "-m u:54321:rwx -m m::rx", true},
      {"another group may write", "-m g:54321:rwx", false},
      {"the owning group writes through the ACL", "-m g::rwx -m u:54321:r", own_group_private},
      {"only a default ACL for what is made inside", "-d -m u:54321:rwx", true},
      {"this user named once more", self.c_str(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    const fs::path folder = scratch.path / "Vocalith";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    std::ofstream(folder / "config.json") << "{}";
    ::chmod((folder / "config.json").c_str(), 0600);
    ASSERT_TRUE(setfacl(c.acl, folder));
    auto own = vl::owner_only_folder(folder);
    EXPECT_EQ(own.has_value(), c.accepted) << (own ? "" : own.error());
    if (!own) { EXPECT_EQ(own.error(), folder.string() + " 可被其他用户写入"); }
    // The same ACL on a folder above, on a file loaded as code, and on an open file.
    ::mkdir((folder / "below").c_str(), 0700);  // as the program makes its folders
    // In the default-ACL row this folder inherits the entry for 54321, but mode 0700 given to
    // mkdir leaves the inherited mask empty, so the entry grants nothing and the folder is
    // accepted.
    EXPECT_EQ(vl::owner_only_folder(folder / "below").has_value(), c.accepted);
    if (std::string(c.acl).starts_with("-d")) continue;  // a file has no default ACL
    // Takes the named entries off the folder, which would otherwise decide the answer before the
    // file's own ACL came into play.
    ASSERT_TRUE(setfacl("-b", folder));
    ASSERT_TRUE(setfacl(c.acl, folder / "config.json"));
    EXPECT_EQ(vl::owner_only_file(folder / "config.json").has_value(), c.accepted);
    const int fd = ::open((folder / "config.json").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vl::owner_only_descriptor(fd, folder / "config.json").has_value(), c.accepted);
    ::close(fd);
  }
}

TEST(OwnerOnly, FoldersAboveAndLinksAreJudgedToo) {
  // Serves only the make_missing check after the table; each row works in a scratch folder of its
  // own.
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> arrange;
    const char* checked;  // below root
    bool accepted;
  };
  const Case cases[] = {
      {"plain", [](const fs::path& root) { fs::create_directories(root / "a/b"); }, "a/b", true},
      {"a folder above open to all", [](const fs::path& root) {
         fs::create_directories(root / "a/b");
         ::chmod((root / "a").c_str(), 0777);
       },
       "a/b", false},
      {"an own link to a good folder", [](const fs::path& root) {
         fs::create_directories(root / "real");
         fs::create_directory_symlink(root / "real", root / "link");
       },
       "link", true},
      {"an own link through a folder open to all", [](const fs::path& root) {
         // The link and the folder holding it are fine. The refusal comes from `open`, which lies
         // only on the target's path: any account could rename `real` there and put its own folder
         // in its place.
         fs::create_directories(root / "open/real");
         ::chmod((root / "open").c_str(), 0777);
         fs::create_directory_symlink(root / "open/real", root / "link");
       },
       "link", false},
      {"a file, not a folder", [](const fs::path& root) { std::ofstream(root / "file") << "x"; }, "file", false},
      {"missing", [](const fs::path&) {}, "missing", false},
      {"a trailing slash", [](const fs::path& root) { fs::create_directories(root / "a"); }, "a/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    c.arrange(scratch.path);
    auto own = vl::owner_only_folder(scratch.path / c.checked);
    EXPECT_EQ(own.has_value(), c.accepted) << (own ? "" : own.error());
  }
  // Only absolute paths are accepted.
  EXPECT_FALSE(vl::owner_only_folder("relative/path"));
  auto made = vl::owner_only_folder(dir.path / "made/on/the/way", {.make_missing = true});
  ASSERT_TRUE(made) << made.error();
  struct stat info {};
  // Looks at the topmost new folder and not the last one, which shows that parents made on the way
  // also get 0700.
  ASSERT_EQ(::stat((dir.path / "made").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(OwnerOnly, CodeIsLoadedOnlyFromFilesNobodyElseMayChange) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> arrange;
    bool accepted;
  };
  // Every row asks about lib/runtime.so. It exists with mode 0755 before `arrange` runs, so each
  // refusal comes from the one thing the row changes.
  const Case cases[] = {
      {"plain", [](const fs::path&) {}, true},
      {"the file writable by all", [](const fs::path& root) { ::chmod((root / "lib/runtime.so").c_str(), 0666); },
       false},
      {"the folder writable by all", [](const fs::path& root) { ::chmod((root / "lib").c_str(), 0777); }, false},
      {"an own link to a good file", [](const fs::path& root) {
         // The link's text is relative and so resolves inside lib, the usual layout for a
         // versioned shared library.
         fs::rename(root / "lib/runtime.so", root / "lib/runtime.so.1");
         fs::create_symlink("runtime.so.1", root / "lib/runtime.so");
       },
       true},
      {"an own link into a folder open to all", [](const fs::path& root) {
         fs::create_directories(root / "open");
         ::chmod((root / "open").c_str(), 0777);
         // Renaming keeps the file's mode and owner, so only the folder it now lies in can cause
         // the refusal.
         fs::rename(root / "lib/runtime.so", root / "open/runtime.so");
         fs::create_symlink(root / "open/runtime.so", root / "lib/runtime.so");
       },
       false},
      {"a folder", [](const fs::path& root) {
         fs::remove(root / "lib/runtime.so");
         fs::create_directory(root / "lib/runtime.so");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    fs::create_directories(scratch.path / "lib");
    std::ofstream(scratch.path / "lib/runtime.so") << "x";
    ::chmod((scratch.path / "lib/runtime.so").c_str(), 0755);
    c.arrange(scratch.path);
    auto own = vl::owner_only_file(scratch.path / "lib/runtime.so");
    EXPECT_EQ(own.has_value(), c.accepted) << (own ? "" : own.error());
  }
}

}  // namespace
