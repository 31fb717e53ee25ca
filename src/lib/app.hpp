// Start-up and the shell's handlers: `run` builds the state, the shell with its two windows,
// the dispatcher and the runtime, and hands the process to the event loop; `setup_app`
// wires the state, engine, hook and tray once the windows exist; the handlers make the main
// window a panel that lives in the tray. All handlers run on the event-loop thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/accessibility_switch.hpp"
#include "lib/runtime.hpp"
#include "platform/clipboard.hpp"
#include "platform/known_folders.hpp"
#include "shell/shell.hpp"

namespace vl::state {
class AppState;
}

namespace vl::lib {

inline constexpr std::string_view kProductName = "Vocalith";
inline constexpr std::string_view kAppId = "app.vocalith.desktop";
inline constexpr std::string_view kMinimizedFlag = "--minimized";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kPillWindow = "pill";

// Never returns: the process ends with the event loop's exit code. Call once from main.
[[noreturn]] void run();

// True when an argument (the program path included) equals "--minimized" byte for byte.
bool has_minimized_flag(std::span<const std::string> args);

// The windows "main" and "pill", in creation order. A minimized start makes "main" hidden:
// shown first and hidden once the state has loaded, it took the focus and the keys of the
// application in front for as long as that took.
std::vector<shell::WindowConfig> window_configs(bool minimized = false);

// The web views' data and cache folders: "Vocalith/webview" in the per-user data and cache
// folders, found as every other folder of the program is (the home folder from the password
// database when HOME is unset). Empty when a base folder is unknown: the views then keep no
// data.
struct WebViewFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};
WebViewFolders web_view_folders(const platform::KnownFolders& folders);

// In a Wayland session the program runs through Xwayland, where an X11 client hears keys and
// can send them only while an X11 window has the focus: over a Wayland application the trigger
// key does nothing. What the start logs about it when the session is a Wayland one, as
// XDG_SESSION_TYPE or WAYLAND_DISPLAY say (either may be null); nullopt otherwise.
std::optional<std::string> wayland_session_note(const char* session_type, const char* wayland_display);

// What the setup handler and the handlers reach.
struct AppContext {
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<shell::AppHandle> handle;
  std::shared_ptr<platform::Clipboard> clipboard;
  Runtime* runtime = nullptr;
  // Called first when the program starts to quit: the program arms its quit deadline
  // (quit.hpp). Empty in tests.
  std::function<void()> quit_begun;
  // Switched on by the setup, put back by the quit. Empty in tests.
  std::shared_ptr<AccessibilitySwitch> accessibility;
};

// The setup handler: stores the handle, makes the pill a click-through overlay, registers
// the engine's and the hook's callbacks, starts the hook thread (once per process), the
// recogniser load, the pre-warms and the telemetry task, switches the session's
// accessibility status on (on the blocking pool), builds the tray and last starts the update
// task. An error (only the tray's) stops the program.
std::expected<void, std::string> setup_app(const AppContext& app, shell::Shell& shell);

// Unminimizes, shows and focuses "main", making it again first when it was destroyed;
// failures ignored.
void show_main_window(shell::AppHandle& handle);
// A close request of "main" with minimizeToTray on hides it instead; all else is the shell's.
void handle_main_window_event(state::AppState& state, shell::AppHandle& handle, shell::WindowEvent& event);
// The exit event restores the output mute; no later start mutes it again.
void run_event_handler(state::AppState& state, shell::RunEvent event);
// A released left click shows the main window.
void handle_tray_icon_event(shell::AppHandle& handle, const shell::TrayIconEvent& event);
// "show", "copy_last" and "quit"; any other id does nothing.
void handle_tray_menu_event(const AppContext& app, const std::string& id);
// Quitting as the tray's "quit" does: `quit_begun` runs first, before anything that may wait;
// then the output this program muted is unmuted and no start mutes it again, the dictation of
// a finish still under way goes into the history, and every file owed a save (history.json
// with that dictation) is saved; only then is "<cause>: quitting" logged, since a log nobody
// reads may hold that line for good, and after it the warnings of the saves that failed. Then
// the accessibility status this program switched on goes back off and the event loop is asked
// to end. Each step's time since the quit began is logged. Any thread.
void quit_program(const AppContext& app, std::string_view cause = "tray");
// SIGTERM, SIGINT and SIGHUP (a logout, `kill`, Ctrl+C in the terminal that started it) quit
// as the tray does, so what the program muted or switched on is put back: `quit` gets the
// signal's number and logs it itself (quit_program's cause). It runs on a thread of its own
// ("vocalith-signal", with its own io_context), which nothing else can hold, so the deadline
// it arms never waits for another thread; nothing but the library's own safe step runs inside
// the signal handler. One signal is enough; once its quit has run, a further one ends the
// process by the signal's default action. Watching starts before this returns; a failure to
// start it is logged and leaves the signals their default action. Any thread.
void watch_termination_signals(std::function<void(int signal)> quit);
// A second start brings the main window forward; its arguments are not looked at.
void on_second_instance(shell::AppHandle& handle);

}  // namespace vl::lib
