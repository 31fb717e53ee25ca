// Launch at login: an XDG autostart entry ($XDG_CONFIG_HOME/autostart/vocalith.desktop)
// whose Exec line starts the running executable with "--minimized". Written whole each time
// it is switched on (which also repairs an entry pointing at an old location); removed
// when switched off, a missing entry being no error. No state, no lock; blocking file work
// on the caller's thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vl::lib {

inline constexpr std::string_view kAutostartFileName = "vocalith.desktop";

// Switches launch at login for the running executable, under $XDG_CONFIG_HOME (else
// ~/.config). Fails with the user's text (Chinese) when the folder or executable is unknown,
// another account could change the autostart folder (owner_only_folder; nothing is written
// there then) or the entry cannot be written.
std::expected<void, std::string> set_launch_at_login(bool enabled);

// The same, for an explicit settings folder and executable path.
std::expected<void, std::string> set_launch_at_login_in(const std::filesystem::path& config_home,
                                                       const std::filesystem::path& executable, bool enabled);

// The Exec value that runs `executable` with "--minimized": the path quoted and escaped by
// the desktop-entry rules (inside quotes \" \` \$ \\, then string escapes; % doubled).
std::string autostart_exec_line(const std::filesystem::path& executable);

}  // namespace vl::lib
