// The GTK 3 + WebKitGTK desktop shell: windows with web views showing the embedded UI under
// "vocalith://app/", the page bridge, the tray icon, the folder dialog and message
// boxes, and the single-instance hand-over. GTK is touched only on the thread that called
// make_gtk_shell; everything else reaches it through AppHandle::dispatch.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/clipboard.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/shell.hpp"

namespace vl::shell::gtk {

struct GtkShellOptions {
  // Persistent web data (localStorage) and cache folders of the web views.
  std::filesystem::path web_data_dir;
  std::filesystem::path web_cache_dir;
  // Where the page channel's folder is looked for; the program's own folder when empty.
  std::filesystem::path program_dir;
  // The single-instance guard this process holds; the shell answers hand-overs through it.
  std::optional<InstanceGuard> instance;
  // When the process started: the start-up log lines ("web page loaded", "tray ready") count
  // from here. Unset: from the shell's construction.
  std::optional<std::chrono::steady_clock::time_point> process_started;
};

// Forces GDK onto X11 and initialises GTK; false when no display can be opened. Call once,
// on the thread that will run the loop, before anything else here.
bool init_gtk(int* argc, char*** argv);

// The shell; nullptr only when GTK was not initialised. Same thread as init_gtk.
std::unique_ptr<Shell> make_gtk_shell(ShellConfig config, GtkShellOptions options);

// The X11 clipboard, owned on the GTK thread.
std::shared_ptr<platform::Clipboard> make_gtk_clipboard();

// Runs `script` (the body of an async function) in the page of window `label` and hands the
// result, as JSON text, to `done` on the GTK thread. For tests and diagnostics.
void run_script_in_window(Shell& shell, const std::string& label, const std::string& script,
                          std::function<void(std::expected<std::string, std::string>)> done);

// Whether the page channel of `label`'s web process is up, so messages reach its page as data
// without running a script; and, for tests, taking it down or up again for that view.
bool page_channel_up(Shell& shell, const std::string& label);
void set_page_channel_up(Shell& shell, const std::string& label, bool up);

// The origin every page of the program is served from.
inline constexpr std::string_view kAppOrigin = "vocalith://app";
// True when `uri` is a page of the program (scheme and host exactly the app origin).
bool is_app_uri(std::string_view uri);

}  // namespace vl::shell::gtk
