/*
 * Runs a table of made-up environments through the XDG folder lookup and compares the web view's
 * data and cache paths with the expected ones, leaving the process's own environment untouched.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>
#include <string>

#include "lib/app.hpp"
#include "platform/linux/platform_linux.hpp"

namespace {

namespace fs = std::filesystem;

// Without HOME the web views' folders come from the password database's home folder, as the
// program's other folders do; never from a shared folder such as /tmp.
TEST(WebViewFolders, FollowTheProgramsOwnBaseFolders) {
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  // Copied at once, since getpwuid returns static storage that a later call may overwrite.
  const fs::path home = me->pw_dir;
  struct Case {
    const char* name;
    // A name left out reads as unset, which differs from one set to an empty string.
    std::map<std::string, std::string> env;
    fs::path data;
    fs::path cache;
  };
  const Case cases[] = {
      {"HOME unset", {}, home / ".local/share/Vocalith/webview", home / ".cache/Vocalith/webview"},
      {"HOME empty", {{"HOME", ""}}, home / ".local/share/Vocalith/webview", home / ".cache/Vocalith/webview"},
      {"HOME relative", {{"HOME", "tmp"}}, home / ".local/share/Vocalith/webview", home / ".cache/Vocalith/webview"},
      {"HOME set", {{"HOME", "/home/u"}}, "/home/u/.local/share/Vocalith/webview", "/home/u/.cache/Vocalith/webview"},
      {"XDG folders set", {{"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}}, "/d/Vocalith/webview",
       "/c/Vocalith/webview"},
  };
  for (const auto& c : cases) {
    auto folders = vl::platform::make_xdg_known_folders([&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      // Null for a missing name, as getenv gives; "HOME empty" yields a pointer to "" instead. The
      // pointer stays valid because the table outlives the folders object.
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    const auto got = vl::lib::web_view_folders(*folders);
    EXPECT_EQ(got.data, c.data) << c.name;
    EXPECT_EQ(got.cache, c.cache) << c.name;
  }
}

}  // namespace
