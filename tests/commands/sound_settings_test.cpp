// The microphone-settings command's Linux stand-in: which settings program starts, and with
// which arguments, depending on what is installed.
#include "platform/sound_settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/fs.hpp"
#include "core/state/test_util.hpp"

namespace {

namespace fs = std::filesystem;

// A stand-in program that writes its arguments to `out`.
void write_program(const fs::path& dir, const std::string& name, const fs::path& out) {
  const fs::path path = dir / name;
  // Written aside and renamed, so the file appears whole: a busy machine may hold the shell
  // between creating a file and writing into it.
  std::ofstream(path) << "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > '" << out.string() << ".part' && /bin/mv '"
                      << out.string() << ".part' '" << out.string() << "'\n";
  fs::permissions(path, fs::perms::owner_all);
}

std::string wait_for(const fs::path& file) {
  for (int i = 0; i < 3000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return vl::read_file(file).value_or("");
}

TEST(SoundSettings, StartsTheFirstInstalledCandidate) {
  struct Case {
    const char* name;
    std::vector<std::string> installed;
    bool started;
    std::string args;  // what the started program received after its own path
  };
  const Case cases[] = {
      {"none installed", {}, false, ""},
      {"only the mixer", {"pavucontrol"}, true, ""},
      {"desktop settings first", {"pavucontrol", "gnome-control-center"}, true, "sound|"},
      {"other desktop", {"systemsettings"}, true, "kcm_pulseaudio|"},
  };
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  for (const auto& c : cases) {
    vl::test::TempDir dir;
    const fs::path out = dir.path / "ran";
    for (const auto& program : c.installed) write_program(dir.path, program, out);
    ::setenv("PATH", dir.path.c_str(), 1);
    const bool started = vl::platform::open_sound_settings();
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(started, c.started) << c.name;
    if (!c.started) continue;
    const std::string ran = wait_for(out);
    const auto first_bar = ran.find('|');
    ASSERT_NE(first_bar, std::string::npos) << c.name;
    EXPECT_EQ(ran.substr(first_bar + 1), c.args) << c.name;
  }
}

}  // namespace
