// The sound settings are a separate desktop program; which one exists depends on the
// desktop, so a short list is tried through PATH. The child is spawned directly (its
// arguments never pass through a shell) and reaped by a small thread so it never lingers
// as a zombie while the program runs.
#include "platform/sound_settings.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace vl::platform {

std::span<const std::vector<std::string>> sound_settings_candidates() {
  static const std::vector<std::vector<std::string>> candidates{
      {"gnome-control-center", "sound"},
      {"pavucontrol"},
      {"systemsettings", "kcm_pulseaudio"},
  };
  return candidates;
}

namespace {

bool spawn_detached(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  try {
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the child only stays a zombie after it exits; it still runs.
  }
  return true;
}

}  // namespace

bool open_sound_settings() {
  for (const auto& command : sound_settings_candidates()) {
    if (spawn_detached(command)) return true;
  }
  return false;
}

}  // namespace vl::platform
