/*
 * Checks how make_xdg_known_folders turns environment variables into directories, without touching
 * the process environment: each test passes in a lookup over a map of its own. The first test runs
 * a table of environments through the folder getters, and the second changes the map between two
 * calls on one object. The lookups hold the maps by reference and return pointers into their
 * strings, so a map has to outlive the folders made from it.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/linux/platform_linux.hpp"

namespace vl::platform {
namespace {

using Env = std::map<std::string, std::string>;
using Path = std::optional<std::filesystem::path>;

TEST(XdgKnownFolders, FollowsVariablesAndFallsBackToHome) {
  struct Case {
    const char* name;
    Env env;
    Path roaming;
    Path local;
    std::filesystem::path temp;
    Path cache;
  };
  const Case cases[] = {
      {"variables set",
       {{"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data"}, {"TMPDIR", "/scratch"},
        {"XDG_CACHE_HOME", "/cache"}, {"HOME", "/home/u"}},
       "/cfg", "/data", "/scratch", "/cache"},
      {"unset falls back to home",
       {{"HOME", "/home/u"}},
       "/home/u/.config", "/home/u/.local/share", "/tmp", "/home/u/.cache"},
      {"empty counts as unset",
       {{"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}, {"TMPDIR", ""}, {"XDG_CACHE_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.config", "/home/u/.local/share", "/tmp", "/home/u/.cache"},
      {"relative values are ignored",
       {{"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", "./data"}, {"TMPDIR", "tmp"},
        {"XDG_CACHE_HOME", "cache"}, {"HOME", "/home/u"}},
       "/home/u/.config", "/home/u/.local/share", "/tmp", "/home/u/.cache"},
      {"home not needed when all are set",
       {{"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data"}, {"XDG_CACHE_HOME", "/c"}, {"HOME", "relative"}},
       "/cfg", "/data", "/tmp", "/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing name gives null and a name set to "" gives a pointer to an empty string, so the
    // unset and empty rows reach the same fallback by different ways.
    auto folders = make_xdg_known_folders([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(folders->roaming_data(), c.roaming);
    EXPECT_EQ(folders->local_data(), c.local);
    EXPECT_EQ(folders->temp(), c.temp);
    EXPECT_EQ(folders->cache(), c.cache);
  }
}

TEST(XdgKnownFolders, ReadsTheEnvironmentAtEachCall) {
  Env env{{"XDG_CONFIG_HOME", "/first"}, {"HOME", "/home/u"}};
  auto folders = make_xdg_known_folders([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(folders->roaming_data(), Path("/first"));
  // The object has already answered once here, so a value kept from construction or from the first
  // call would still give /first.
  env["XDG_CONFIG_HOME"] = "/second";
  EXPECT_EQ(folders->roaming_data(), Path("/second"));
}

}  // namespace
}  // namespace vl::platform
