// Opening the desktop's sound settings, where the user grants or picks the microphone (the
// stand-in for the system's microphone privacy page).
#pragma once

#include <span>
#include <string>
#include <vector>

namespace vl::platform {

// The settings programs tried in order, each with its arguments; the first that starts wins.
std::span<const std::vector<std::string>> sound_settings_candidates();

// Starts the first candidate found on PATH as a detached child (no shell, not waited for by
// the caller; the child is reaped in the background). False when none could be started.
// Any thread.
bool open_sound_settings();

}  // namespace vl::platform
