/*
 * Checks two functions on real files, without starting WebKit: open_private_folder, which makes or
 * closes a folder for web data, and page_channel_folder, which returns the folder of the page
 * channel or an error. Both tests are tables: a row prepares a fresh temporary folder, the
 * function runs once, and its result is compared with usable. Rows that act as or give files to a
 * second account are skipped when there is none. Refused web data rows also check that nothing was
 * created inside the planted folders.
 */
#include "shell/gtk/trusted_folders.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>

#include "core/state/test_util.hpp"
#include "support/other_account.hpp"

namespace {

namespace fs = std::filesystem;
using vl::shell::gtk::kPageChannelFile;
using vl::test::OtherAccount;

// info holds real values only when exists is true.
struct Folder {
  struct stat info {};
  bool exists = false;
};

// Uses lstat, so a link is reported as a link and not as the folder it leads to.
Folder look(const fs::path& path) {
  Folder f;
  f.exists = ::lstat(path.c_str(), &f.info) == 0;
  return f;
}

// A shared temporary folder, as /tmp is: where a program without HOME used to keep its web data.
struct SharedDir : vl::test::TempDir {
  // Mode 01777.
  SharedDir() { fs::permissions(path, fs::perms::all | fs::perms::sticky_bit); }
};

TEST(TrustedFolders, WebDataGoesOnlyIntoAFolderNoOtherAccountCanReach) {
  const auto other = vl::test::other_account();
  struct Case {
    const char* name;
    bool needs_other;  // plants as another account: runs as root only
    // Run in the shared folder as the other account ({0}), or by the test itself when empty.
    const char* plant_as_other;
    // Runs in the test's own process, after the command above if there is one; null when the row
    // needs none.
    std::function<void(const fs::path& shared)> plant;
    const char* target;  // below the shared folder
    bool usable;
  };
  const Case cases[] = {
      {"nothing there: made private", false, "", nullptr, ".local/share/Vocalith/webview", true},
      {"a data folder another account opened to all", true,
       "mkdir -p -m 0777 {0}/.local/share && chmod 0777 {0}/.local", nullptr, ".local/share/Vocalith/webview", false},
      {"a link another account made to its own folder", true,
       "mkdir -m 0777 {0}/theirs && mkdir {0}/.cache && ln -s {0}/theirs {0}/.cache/Vocalith", nullptr,
       ".cache/Vocalith/webview", false},
      {"the folder itself of another account", true, "", [](const fs::path& shared) {
         fs::create_directories(shared / "data" / "webview");
         ::chmod((shared / "data" / "webview").c_str(), 0700);
         // The mode stays 0700, so the owner alone makes the row fail.
         ASSERT_EQ(::chown((shared / "data" / "webview").c_str(), vl::test::other_account()->uid, 0), 0);
       },
       "data/webview", false},
      {"an own folder left open: closed", false, "", [](const fs::path& shared) {
         // The last folder is ours and gets closed from 0777 to 0700. Its parent at 0755 is
         // enough, since others can read it but not write.
         fs::create_directories(shared / "data" / "webview");
         ::chmod((shared / "data").c_str(), 0755);
         ::chmod((shared / "data" / "webview").c_str(), 0777);
       },
       "data/webview", true},
      {"an own link in place of the folder", false, "", [](const fs::path& shared) {
         // The target is private and ours, so the link alone is the reason to refuse.
         fs::create_directories(shared / "elsewhere");
         ::chmod((shared / "elsewhere").c_str(), 0700);
         fs::create_directories(shared / "data");
         fs::create_directory_symlink(shared / "elsewhere", shared / "data" / "webview");
       },
       "data/webview", false},
      {"a folder of ours above that others can write", false, "", [](const fs::path& shared) {
         // Whoever can write to data can rename or replace webview, whatever mode webview has. The
         // shared folder is open to all as well, but its sticky bit prevents that; data at 0777
         // has none.
         fs::create_directories(shared / "data");
         ::chmod((shared / "data").c_str(), 0777);
       },
       "data/webview", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before the planting, which dereferences other.
    if (vl::test::skip_without_other(other, c.needs_other, c.name)) continue;
    SharedDir shared;
    // An empty text means no command, so this pointer must not be null in the table. Each {0}
    // becomes the path of the shared folder.
    if (*c.plant_as_other) { ASSERT_TRUE(vl::test::run_as(*other, fmt::format(fmt::runtime(c.plant_as_other), shared.path.string()))); }
    if (c.plant) c.plant(shared.path);
    const fs::path target = shared.path / c.target;
    auto opened = vl::shell::gtk::open_private_folder(target);
    // An ASSERT, because the branches below rely on it: error() may be read only when opening
    // failed.
    ASSERT_EQ(opened.has_value(), c.usable) << (opened ? "" : opened.error());
    const Folder made = look(target);
    if (c.usable) {
      ASSERT_TRUE(made.exists);
      EXPECT_TRUE(S_ISDIR(made.info.st_mode));
      EXPECT_EQ(made.info.st_uid, ::getuid());
      // Exactly 0700 also for the row that started at 0777.
      EXPECT_EQ(made.info.st_mode & 0777, 0700u);
    } else {
      EXPECT_FALSE(opened.error().empty());
      // Nothing of ours was made inside what another account controls.
      if (fs::exists(shared.path / "theirs")) { EXPECT_TRUE(fs::is_empty(shared.path / "theirs")); }
      if (fs::exists(shared.path / ".local/share")) { EXPECT_TRUE(fs::is_empty(shared.path / ".local/share")); }
    }
  }
}

TEST(TrustedFolders, ThePageChannelIsLoadedOnlyFromAFolderHoldingItAlone) {
  const auto other = vl::test::other_account();
  struct Case {
    const char* name;
    bool needs_other;
    // Changes a program folder that is complete and usable before the call, so a refusal comes
    // from this change.
    std::function<void(const fs::path& program, const std::optional<OtherAccount>& other)> plant;
    bool usable;
  };
  const auto channel_dir = [](const fs::path& program) { return program / "page_channel"; };
  const Case cases[] = {
      {"the channel alone", false, [](const fs::path&, const auto&) {}, true},
      {"a module planted beside it", false,
       [&](const fs::path& program, const auto&) { std::ofstream(channel_dir(program) / "libplanted.so") << "x"; },
       false},
      {"a folder others can write, planted by another account", true,
       [&](const fs::path& program, const auto& other) {
         ::chmod(channel_dir(program).c_str(), 0777);
         ASSERT_TRUE(vl::test::run_as(*other, "touch " + (channel_dir(program) / "libplanted.so").string()));
       },
       false},
      {"a folder others can write, nothing planted yet", false,
       [&](const fs::path& program, const auto&) { ::chmod(channel_dir(program).c_str(), 0777); }, false},
      {"a folder of another account", true,
       [&](const fs::path& program, const auto& other) {
         // The mode stays 0755, which is accepted in the first row, so only the owner differs.
         ASSERT_EQ(::chown(channel_dir(program).c_str(), other->uid, other->gid), 0);
       },
       false},
      {"a channel of another account", true,
       [&](const fs::path& program, const auto& other) {
         // Here the folder stays ours and only the file in it changes its owner.
         ASSERT_EQ(::chown((channel_dir(program) / kPageChannelFile).c_str(), other->uid, other->gid), 0);
       },
       false},
      {"the channel a link", false,
       [&](const fs::path& program, const auto&) {
         std::ofstream(program / "real.so") << "x";
         // create_symlink fails on a name that is taken, so the real file has to go first.
         fs::remove(channel_dir(program) / kPageChannelFile);
         fs::create_symlink(program / "real.so", channel_dir(program) / kPageChannelFile);
       },
       false},
      {"the folder a link", false,
       [&](const fs::path& program, const auto&) {
         // The renamed folder keeps its content and mode. Followed through the link it would look
         // just like the first row, so the link itself must be noticed.
         fs::rename(channel_dir(program), program / "real");
         fs::create_directory_symlink(program / "real", channel_dir(program));
       },
       false},
      {"no channel", false,
       [&](const fs::path& program, const auto&) { fs::remove(channel_dir(program) / kPageChannelFile); }, false},
      {"a program folder others can write", false,
       [&](const fs::path& program, const auto&) { ::chmod(program.c_str(), 0777); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (vl::test::skip_without_other(other, c.needs_other, c.name)) continue;
    vl::test::TempDir dir;
    const fs::path program = dir.path / "program";
    // The modes are set by chmod afterwards, so the starting state does not depend on the umask.
    fs::create_directories(channel_dir(program));
    ::chmod(program.c_str(), 0755);
    ::chmod(channel_dir(program).c_str(), 0755);
    // This is no real library, yet the first row expects success: the folder is judged without
    // loading the file.
    std::ofstream(channel_dir(program) / kPageChannelFile) << "module";
    ::chmod((channel_dir(program) / kPageChannelFile).c_str(), 0755);
    c.plant(program, other);
    auto found = vl::shell::gtk::page_channel_folder(program);
    ASSERT_EQ(found.has_value(), c.usable) << (found ? found->string() : found.error());
    // The path has to come back as it was put together from program, not under another name.
    if (found) { EXPECT_EQ(*found, channel_dir(program)); }
  }
}

}  // namespace
