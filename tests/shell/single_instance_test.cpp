/*
 * Runs the single-instance claim against real folders: the first call in a folder gets a guard,
 * and a later call there hands its arguments to the guard's holder. The tests tell three results
 * apart: an error, success with an empty optional for a process that must end, and success with a
 * guard. Both claims run in one process, one after the other, so a message has to wait until the
 * holder calls accept_message. The later tests unset XDG_RUNTIME_DIR, let default_runtime_dir
 * choose the folder and then claim in it, which checks choice and claim together.
 */
#include "shell/gtk/single_instance.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "core/state/test_util.hpp"
#include "support/other_account.hpp"

namespace {

using namespace std::chrono_literals;
using vl::shell::gtk::claim_single_instance;

// A runtime folder as the session gives it: private to the user.
struct PrivateDir : vl::test::TempDir {
  // The base class is built first, so path is already set here. permissions replaces the whole
  // mode, which leaves 0700.
  PrivateDir() { std::filesystem::permissions(path, std::filesystem::perms::owner_all); }
};

TEST(SingleInstance, TheSecondClaimHandsItsArgumentsOver) {
  PrivateDir dir;
  // The guard has to live to the end of the test, because the second claim needs a holder to talk
  // to.
  auto first = claim_single_instance(dir.path, "app.test", {{"vocalith"}, "/"}, 200ms);
  // The outer check is for an error, the inner one for a guard. error() may be read only when the
  // outer check failed, hence the choice in the message.
  ASSERT_TRUE(first && first->has_value()) << (first ? "" : first.error());

  // Blanks and multi-byte text in one argument show whether the arguments arrive unsplit and byte
  // for byte.
  const vl::shell::gtk::InstanceMessage sent{{"/usr/bin/vocalith", "--minimized", "名字 with blanks"}, "/home/u"};
  auto second = claim_single_instance(dir.path, "app.test", sent, 200ms);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->has_value()) << "the second process must end";

  // The second claim has already returned, so its message is waiting by now; the time is only an
  // upper bound.
  auto got = (*first)->accept_message(500ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args, sent.args);
  EXPECT_EQ(got->cwd, sent.cwd);
  EXPECT_FALSE((*first)->accept_message(50ms)) << "nothing else waits";
}

TEST(SingleInstance, AReleasedGuardLetsTheNextProcessBeFirst) {
  PrivateDir dir;
  {
    // The inner block ends the guard's life. Were it still held, the next claim would hand over
    // its message and get an empty optional.
    auto first = claim_single_instance(dir.path, "app.test", {}, 200ms);
    ASSERT_TRUE(first && first->has_value());
  }
  // The socket file is gone with the guard; a stale one would be replaced anyway.
  auto again = claim_single_instance(dir.path, "app.test", {}, 200ms);
  ASSERT_TRUE(again && again->has_value());
}

TEST(SingleInstance, AHolderThatNeverListensIsAnError) {
  PrivateDir dir;
  auto first = claim_single_instance(dir.path, "app.test", {}, 200ms);
  ASSERT_TRUE(first && first->has_value());
  // Same lock, but the socket is gone: the new process must not start a second instance.
  std::filesystem::remove(dir.path / "app.test.sock");
  // The first guard is still alive and only the socket's name is gone. An empty optional would be
  // wrong here: it would tell the process that its arguments had arrived.
  auto second = claim_single_instance(dir.path, "app.test", {}, 100ms);
  EXPECT_FALSE(second);
}

}  // namespace

namespace {

TEST(SingleInstance, AFolderOthersCanWriteIsRefused) {
  PrivateDir dir;
  // 0700 with the bits for others added gives 0707.
  std::filesystem::permissions(dir.path, std::filesystem::perms::owner_all | std::filesystem::perms::others_all);
  EXPECT_FALSE(claim_single_instance(dir.path, "app.test", {}, 100ms));
  // A missing folder has to be an error too, not something the claim makes for itself.
  EXPECT_FALSE(claim_single_instance(dir.path / "missing", "app.test", {}, 100ms));
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// Without XDG_RUNTIME_DIR for the length of a test.
struct NoRuntimeDirEnv {
  // Empty when the variable was not set, which differs from set to an empty text.
  std::optional<std::string> saved;
  NoRuntimeDirEnv() {
    // Copied before unsetenv, since the pointer from getenv may not outlive a change of the
    // environment.
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved = v;
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ~NoRuntimeDirEnv() {
    if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  }
};

// lstat does not follow links, so a link to a private folder fails the S_ISDIR test. The mask 0077
// takes the bits of group and others: 0700 gives 0, while 0755 gives 055 and fails.
bool is_private(const fs::path& dir) {
  struct stat info {};
  return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
         (info.st_mode & 0077) == 0;
}

TEST(SingleInstance, TheFallbackFolderIsAlwaysOurOwnAndFoundAgain) {
  NoRuntimeDirEnv env;
  struct Case {
    const char* name;
    // Runs before the folder is asked for; the fixed path does not exist yet, and elsewhere is an
    // empty folder.
    std::function<void(const fs::path& fixed, const fs::path& elsewhere)> plant;
    bool fixed_name_used;
  };
  const Case cases[] = {
      {"nothing there: the fixed name, made private", [](const fs::path&, const fs::path&) {}, true},
      {"a link planted under the fixed name",
       [](const fs::path& fixed, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, fixed); },
       false},
      {"a folder others can write",
       [](const fs::path& fixed, const fs::path&) {
         fs::create_directory(fixed);
         // The umask limits the mode create_directory gives, so 0777 has to be set afterwards.
         fs::permissions(fixed, fs::perms::all);
       },
       false},
      {"a folder of another account",
       [](const fs::path& fixed, const fs::path&) {
         fs::create_directory(fixed);
         fs::permissions(fixed, fs::perms::owner_all);
         // FAIL leaves only this lambda; the loop goes on with the row.
         if (::getuid() == 0 && ::chown(fixed.c_str(), 65534, 65534) != 0) FAIL() << "chown";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is found by its text, so both spellings must match. Otherwise, without root, the
    // chown would be left out and the row would run on a private folder of our own.
    if (std::string_view(c.name) == "a folder of another account" && ::getuid() != 0) {
      std::printf("skipped \"%s\": needs root to give a folder to another account\n", c.name);
      continue;
    }
    PrivateDir temp;
    const fs::path elsewhere = temp.path / "victim";
    fs::create_directory(elsewhere);
    // The link's target is private and ours, so in the link row only the link itself can be the
    // reason to pass over the fixed name.
    fs::permissions(elsewhere, fs::perms::owner_all);
    // Must be the name default_runtime_dir builds, for example vocalith-runtime-1000 for user
    // 1000. The first row would notice a difference, since it expects exactly this path.
    const fs::path fixed = temp.path / fmt::format("vocalith-runtime-{}", ::getuid());
    c.plant(fixed, elsewhere);

    const fs::path first = vl::shell::gtk::default_runtime_dir(temp.path);
    EXPECT_EQ(first == fixed, c.fixed_name_used) << first;
    EXPECT_TRUE(is_private(first)) << first;
    // Resolves links on both sides, so a path that merely leads to the planted target is caught as
    // well.
    EXPECT_NE(fs::weakly_canonical(first), fs::weakly_canonical(elsewhere));
    EXPECT_EQ(vl::shell::gtk::default_runtime_dir(temp.path), first) << "a second start must find the same folder";
    auto claimed = claim_single_instance(first, "app.test", {}, 100ms);
    EXPECT_TRUE(claimed && claimed->has_value()) << (claimed ? "" : claimed.error());
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing goes into the planted target";
  }
}

}  // namespace

namespace {

// Another account takes the fixed name before the first start and gives it up later: the start
// after that must still find the instance that went to the fallback folder.
TEST(SingleInstance, TheRunningInstanceIsFoundAfterASquatIsRemoved) {
  NoRuntimeDirEnv env;
  const auto other = vl::test::other_account();
  if (!other) GTEST_SKIP() << "needs root to act as another account";
  struct Case {
    const char* name;
    const char* squat;  // run as the other account in the shared folder, {0} the fixed name
    const char* remove;
  };
  const Case cases[] = {
      {"a folder open to all", "mkdir -m 0777 {0}", "rmdir {0}"},
      {"a private folder", "mkdir -m 0700 {0}", "rmdir {0}"},
      {"a link to a folder of its own", "mkdir -m 0777 {0}.target && ln -s {0}.target {0}", "rm {0} && rmdir {0}.target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A shared temporary folder, as /tmp is.
    vl::test::TempDir shared;
    // Mode 01777: everyone may create entries, but the sticky bit keeps other ordinary accounts
    // from removing or renaming what is not theirs.
    fs::permissions(shared.path, fs::perms::all | fs::perms::sticky_bit);
    const std::string fixed = (shared.path / fmt::format("vocalith-runtime-{}", ::getuid())).string();
    // fmt checks format strings while compiling; fmt::runtime is needed because this one comes
    // from the table.
    ASSERT_TRUE(vl::test::run_as(*other, fmt::format(fmt::runtime(c.squat), fixed)));

    const fs::path first_dir = vl::shell::gtk::default_runtime_dir(shared.path);
    ASSERT_NE(first_dir, fs::path(fixed));
    auto first = claim_single_instance(first_dir, "app.test", {}, 200ms);
    ASSERT_TRUE(first && first->has_value()) << (first ? "" : first.error());

    // The first guard is still held while the fixed name becomes free again.
    ASSERT_TRUE(vl::test::run_as(*other, fmt::format(fmt::runtime(c.remove), fixed)));
    const vl::shell::gtk::InstanceMessage sent{{"vocalith", "--minimized"}, "/"};
    const fs::path second_dir = vl::shell::gtk::default_runtime_dir(shared.path);
    // Going back to the freed fixed name would look reasonable but finds no holder there, so two
    // instances would run side by side.
    EXPECT_EQ(second_dir, first_dir);
    auto second = claim_single_instance(second_dir, "app.test", sent, 500ms);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->has_value()) << "a second instance started beside the first";
    auto got = (*first)->accept_message(500ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, sent.args);
  }
}

}  // namespace
