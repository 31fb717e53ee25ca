/*
 * Checks launch at login: how the command in the desktop entry is quoted, how the entry is
 * written, replaced and removed, when writing it is refused, and how the start-up flag is
 * recognised. The tests that touch files pass a temporary directory as the configuration folder,
 * so the user's own entry stays as it is. The flag written into the command is the one the last
 * test looks for among the arguments.
 */
#include "lib/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/fs.hpp"
#include "core/state/test_util.hpp"
#include "lib/app.hpp"

namespace {

TEST(Autostart, ExecLineQuotesAndEscapesThePath) {
  struct Case {
    const char* name;
    const char* path;
    const char* exec;
  };
  // Two layers of escaping add up here. Inside the quotes a backslash goes before a quote, dollar,
  // backtick or backslash, and the entry file's own string rules then double every backslash. So a
  // quote gains two backslashes, and a single backslash ends up as four. A percent sign is doubled
  // because it would otherwise start a field code, and a real newline becomes a backslash and the
  // letter n, which keeps the command on one line.
  const Case cases[] = {
      {"plain", "/usr/bin/vocalith", R"("/usr/bin/vocalith" --minimized)"},
      {"blank", "/opt/my apps/vocalith", R"("/opt/my apps/vocalith" --minimized)"},
      {"quote", "/opt/a\"b/vocalith", R"("/opt/a\\"b/vocalith" --minimized)"},
      {"dollar and backtick", "/opt/$x`y`/v", R"("/opt/\\$x\\`y\\`/v" --minimized)"},
      {"backslash", "/opt/a\\b/v", R"("/opt/a\\\\b/v" --minimized)"},
      {"percent", "/opt/100%/v", R"("/opt/100%%/v" --minimized)"},
      {"newline", "/opt/a\nb/v", R"("/opt/a\nb/v" --minimized)"},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::lib::autostart_exec_line(c.path), c.exec) << c.name;
}

TEST(Autostart, OnWritesTheEntryOffRemovesIt) {
  vl::test::TempDir dir;
  const auto file = dir.path / "autostart" / "vocalith.desktop";
  ASSERT_TRUE(vl::lib::set_launch_at_login_in(dir.path, "/opt/my apps/vocalith", true));
  auto text = vl::read_file(file);
  ASSERT_TRUE(text);
  // The newlines at both ends make this match the whole line, so nothing may follow the flag.
  EXPECT_NE(text->find("\nExec=\"/opt/my apps/vocalith\" --minimized\n"), std::string::npos) << *text;
  EXPECT_TRUE(text->starts_with("[Desktop Entry]\n"));

  // Switching on again repairs an entry that points elsewhere.
  ASSERT_TRUE(vl::lib::set_launch_at_login_in(dir.path, "/new/vocalith", true));
  EXPECT_NE(vl::read_file(file)->find("Exec=\"/new/vocalith\" --minimized"), std::string::npos);

  // Switching off needs no program path, so an empty one is accepted.
  ASSERT_TRUE(vl::lib::set_launch_at_login_in(dir.path, {}, false));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(vl::lib::set_launch_at_login_in(dir.path, {}, false)) << "off without an entry succeeds";
}

TEST(Autostart, AnUnwritableFolderFails) {
  vl::test::TempDir dir;
  // A file where the autostart folder should be.
  ASSERT_TRUE(vl::write_file_atomic(dir.path / "autostart", "x"));
  EXPECT_FALSE(vl::lib::set_launch_at_login_in(dir.path, "/usr/bin/vocalith", true));
}

// The desktop runs the entry's command at every login: an autostart folder (or a folder above
// it) that another account may change is refused with the reason, and nothing is written.
TEST(Autostart, AFolderOthersMayChangeIsRefused) {
  // The sticky bit keeps others from deleting files they do not own but not from adding new ones,
  // so 01777 is refused like 0777. An empty folder string stands for the configuration folder
  // itself.
  struct Case {
    const char* name;
    const char* folder;  // below the temporary folder, made with `mode`
    mode_t mode;
    const char* named;   // the folder the text names
  } cases[] = {
      {"open to all", "autostart", 0777, "autostart"},
      {"open to all but sticky", "autostart", 01777, "autostart"},
      {"the settings folder above open to all", "", 0777, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vl::test::TempDir dir;
    const auto config_home = dir.path / "config";
    // The folders are made first and given their mode by chmod, which the umask does not reduce.
    std::filesystem::create_directories(config_home / "autostart");
    ::chmod((*c.folder ? config_home / c.folder : config_home).c_str(), c.mode);
    auto set = vl::lib::set_launch_at_login_in(config_home, "/usr/bin/vocalith", true);
    ASSERT_FALSE(set);
    const auto named = *c.named ? config_home / c.named : config_home;
    EXPECT_EQ(set.error(), "未开启开机自启：" + named.string() + " 可被其他用户写入，其他用户可借此篡改启动项");
    EXPECT_TRUE(std::filesystem::is_empty(config_home / "autostart"));
  }
  // A missing folder is made for this user alone.
  vl::test::TempDir dir;
  ASSERT_TRUE(vl::lib::set_launch_at_login_in(dir.path / "config", "/usr/bin/vocalith", true));
  struct stat info {};
  ASSERT_EQ(::stat((dir.path / "config" / "autostart").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(StartupFlag, OnlyTheExactArgumentCounts) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool minimized;
  };
  // An argument counts only when it equals the flag exactly; its position and repeats make no
  // difference.
  const Case cases[] = {
      {"none", {"/usr/bin/vocalith"}, false},
      {"flag", {"/usr/bin/vocalith", "--minimized"}, true},
      {"anywhere, repeated", {"/usr/bin/vocalith", "x", "--minimized", "--minimized"}, true},
      {"other case", {"/usr/bin/vocalith", "--Minimized"}, false},
      {"one dash", {"/usr/bin/vocalith", "-minimized"}, false},
      {"with value", {"/usr/bin/vocalith", "--minimized=1"}, false},
      {"blank around", {"/usr/bin/vocalith", " --minimized"}, false},
      {"trailing blank", {"/usr/bin/vocalith", "--minimized "}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::lib::has_minimized_flag(c.args), c.minimized) << c.name;
}

}  // namespace
