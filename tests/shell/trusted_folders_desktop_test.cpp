// The web views with their data folders and page channel planted by another account, in a real
// WebKit (run inside scripts/with-desktop): WebKit writes nothing where the other account can
// reach it and loads no module but the program's channel, and the pages still work.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "core/state/test_util.hpp"
#include "desktop_util.hpp"
#include "shell/gtk/trusted_folders.hpp"
#include "support/other_account.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The defaults stand for a page that did not come up. A row that expects channel_up to be false
// would match them too, so page_ready has to be checked beside it.
struct Outcome {
  bool page_ready = false;
  // As JSON text, so a string keeps its quotes; the error text when the script failed.
  std::string stored;  // what localStorage gave back
  // run_page polls up to 3 s for this, so a row with a ready page that expects false takes that
  // whole time.
  bool channel_up = false;
};

// A shell over `options` with one window; stores and reads back a value in the page.
Outcome run_page(vl::shell::gtk::GtkShellOptions options) {
  vl::shell::WindowConfig main{.label = "main", .page = "index.html", .title = "trusted folders test",
                               .never_focus = true};
  auto shell = vl::shell::gtk::make_gtk_shell({.app_id = "trusted.test", .product_name = "t", .windows = {main}},
                                              std::move(options));
  Outcome out;
  // The callback fills out through a reference, so out must not be read before run has returned.
  shell->run(
      [&]() -> std::expected<void, std::string> {
        out.page_ready = vl::test::wait_for_page(*shell, "main");
        if (out.page_ready) {
          // Writing and reading in one script shows that storage works within the page, even when
          // nothing is kept on disk.
          auto got = vl::test::eval_in(*shell, "main", "localStorage.setItem('k', '说话'); return localStorage.getItem('k');");
          out.stored = got.value_or(got.error());
          // A web process that loaded the channel says so at once; give it time to.
          out.channel_up = vl::test::spin_until([&] { return vl::shell::gtk::page_channel_up(*shell, "main"); }, 3s);
        }
        // Stands outside the if, so the shell is asked to end also when the page did not come up.
        shell->handle()->request_exit(0);
        return {};
      },
      {});
  return out;
}

struct TrustedFolders : ::testing::Test {
  // GTK is set up once for the suite, before its first test, and not once per test.
  static void SetUpTestSuite() { ASSERT_TRUE(vl::shell::gtk::init_gtk(nullptr, nullptr)); }
};

TEST_F(TrustedFolders, WebDataPlantedByAnotherAccountIsNotUsed) {
  const auto other = vl::test::other_account();
  if (!other) GTEST_SKIP() << "needs root to act as another account";
  // The shared temporary folder a program without HOME used to keep its web data in.
  vl::test::TempDir shared;
  fs::permissions(shared.path, fs::perms::all | fs::perms::sticky_bit);
  // Plants two things: a data folder open to all, and a cache folder whose Vocalith entry is a
  // link into theirs. mkdir -p gives the -m mode only to the last folder, so .local needs its own
  // chmod.
  ASSERT_TRUE(vl::test::run_as(*other, fmt::format("mkdir -p -m 0777 {0}/.local/share && chmod 0777 {0}/.local && "
                                                   "mkdir -m 0777 {0}/theirs && mkdir {0}/.cache && "
                                                   "ln -s {0}/theirs {0}/.cache/Vocalith",
                                                   shared.path.string())));
  // Both paths end below a planted part, so using either would mean creating folders inside what
  // the other account owns.
  const Outcome out = run_page({.web_data_dir = shared.path / ".local/share/Vocalith/webview",
                                .web_cache_dir = shared.path / ".cache/Vocalith/webview"});
  EXPECT_TRUE(out.page_ready);
  EXPECT_EQ(out.stored, "\"说话\"") << "the page works on, keeping nothing";
  // Empty means that not even the Vocalith folder was made on the way to webview.
  EXPECT_TRUE(fs::is_empty(shared.path / ".local/share")) << "WebKit wrote into the other account's folder";
  EXPECT_TRUE(fs::is_empty(shared.path / "theirs")) << "WebKit wrote through the other account's link";
}

TEST_F(TrustedFolders, WebDataGoesIntoPrivateFolders) {
  vl::test::TempDir dir;
  // None of these folders exists yet, so the ones checked below were made during the run.
  const Outcome out = run_page({.web_data_dir = dir.path / "data/Vocalith/webview",
                                .web_cache_dir = dir.path / "cache/Vocalith/webview"});
  EXPECT_EQ(out.stored, "\"说话\"");
  // data/Vocalith is in the list because a folder made on the way has to be private as well, not
  // only the last one.
  for (const char* folder : {"data/Vocalith/webview", "cache/Vocalith/webview", "data/Vocalith"}) {
    struct stat info {};
    ASSERT_EQ(::lstat((dir.path / folder).c_str(), &info), 0) << folder;
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
}

TEST_F(TrustedFolders, OnlyThePageChannelIsLoadedIntoThePages) {
  // Taken from the running binary's own path, so the working directory does not matter.
  const fs::path own_channel = fs::read_symlink("/proc/self/exe").parent_path() / "page_channel" /
                               vl::shell::gtk::kPageChannelFile;
  ASSERT_TRUE(fs::exists(own_channel)) << "the build puts the channel beside the program";
  const auto other = vl::test::other_account();
  struct Case {
    const char* name;
    bool needs_other;
    // Gets a folder that already holds a copy of the real channel.
    std::function<void(const fs::path& channel_dir)> plant;
    bool channel_up;
  };
  const Case cases[] = {
      {"the channel alone", false, [](const fs::path&) {}, true},
      {"a module planted beside it", false,
       [](const fs::path& channel_dir) { fs::copy_file(VOCALITH_PLANTED_MODULE, channel_dir / "libplanted.so"); },
       false},
      {"a folder open to all, planted by another account", true,
       [&](const fs::path& channel_dir) {
         ::chmod(channel_dir.c_str(), 0777);
         // other is dereferenced here, which is allowed only because the loop skips this row when
         // there is no other account.
         ASSERT_TRUE(vl::test::run_as(*other, fmt::format("cp {} {}/libplanted.so", VOCALITH_PLANTED_MODULE,
                                                          channel_dir.string())));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (vl::test::skip_without_other(other, c.needs_other, c.name)) continue;
    // Opened to 0755 below, so that the other account can pass through it to the channel folder.
    vl::test::TempDir dir;
    const fs::path program = dir.path / "program";
    fs::create_directories(program / "page_channel");
    ::chmod(dir.path.c_str(), 0755);
    fs::copy_file(own_channel, program / "page_channel" / vl::shell::gtk::kPageChannelFile);
    c.plant(program / "page_channel");
    // A new path for each row, so a mark left in one row cannot count in the next. The variable is
    // set before run_page because the module reads it from the environment of the process that
    // loads it.
    const fs::path marker = dir.path / "planted-module-ran";
    ::setenv("VL_PLANTED_MARKER", marker.c_str(), 1);
    const Outcome out = run_page(
        {.web_data_dir = dir.path / "data", .web_cache_dir = dir.path / "cache", .program_dir = program});
    ::unsetenv("VL_PLANTED_MARKER");
    EXPECT_TRUE(out.page_ready);
    EXPECT_EQ(out.stored, "\"说话\"") << "the page works on either way";
    // WebKit loads the modules it finds in the folder it is given, so one extra module costs the
    // whole folder: the real channel stays down too.
    EXPECT_EQ(out.channel_up, c.channel_up);
    EXPECT_FALSE(fs::exists(marker)) << "a planted module ran in the pages' process";
  }
}

}  // namespace
