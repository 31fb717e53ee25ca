// The desktop shell the program starts: its windows with their web views, the tray icon, the
// single-instance guard and the event loop. One implementation (shell/gtk); the program's
// start-up (lib/) configures it, installs its handlers and hands it the thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_handle.hpp"
#include "shell/ipc.hpp"

namespace vl::shell {

// A window and its page, created hidden or shown when the event loop starts.
struct WindowConfig {
  std::string label;
  std::string page;   // file of the embedded web UI, e.g. "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool centered = false;
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus_on_create = true;
  bool shadow = true;
  // An overlay never takes the keyboard focus, not even when shown or clicked.
  bool never_focus = false;
  // Label of an earlier window whose web process this view shares (saves a whole process).
  std::string related_to;
  // Label of an earlier window whose page loads first: this page loads once that one has
  // loaded, or when this window is first shown, whichever comes first.
  std::string load_after;
};

enum class WindowEventKind { close_requested, destroyed, focus_in, focus_out };

struct WindowEvent {
  std::string label;
  WindowEventKind kind;
  // Set by the handler on close_requested to keep the window.
  bool prevent_close = false;
};

enum class RunEvent { ready, exit_requested, exit };

struct TrayItem {
  std::string id;
  std::string label;
};

enum class TrayButton { left, right, middle };
enum class TrayButtonState { down, up };
struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave } kind = Kind::click;
  TrayButton button = TrayButton::left;
  TrayButtonState state = TrayButtonState::up;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::vector<TrayItem> items;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

struct ShellConfig {
  std::string app_id;        // keys the single-instance guard, e.g. "app.vocalith.desktop"
  std::string product_name;  // "Vocalith"
  std::vector<WindowConfig> windows;
  MessageBounds message_bounds;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // The handle the program keeps (events, windows, exit); lives as long as the shell.
  virtual std::shared_ptr<AppHandle> handle() = 0;
  // Installed before run() or by its set-up; each is called on the event-loop thread. The
  // pages' commands that come before the invoke handler wait for it.
  virtual void on_invoke(InvokeHandler handler) = 0;
  // Until it is installed, a message is refused only over kMaxPageMessageBytes.
  virtual void on_message_screen(MessageScreen screen) = 0;
  virtual void on_window_event(std::function<void(WindowEvent&)> handler) = 0;
  virtual void on_second_instance(
      std::function<void(std::vector<std::string> args, std::string cwd)> handler) = 0;
  // Builds the tray icon with its menu. A session without a tray host is no error.
  virtual std::expected<void, std::string> build_tray(TrayConfig config) = 0;
  // Creates the windows whose pages load first and starts loading them, so that the web
  // processes start while the program gets ready; nothing the pages ask is answered before
  // run() loops. Optional: run() does it when it was not done. Same thread as run().
  virtual void open_windows() = 0;
  // Creates those windows (unless open_windows() did) and runs the loop until an exit request.
  // From the loop, after what it had due when it started, the other windows are created and
  // then `setup` is called once (an error stops the process with "Failed to setup app: " and
  // the text). `on_run` sees every run event. Returns the exit code. Call once, on the thread
  // that created the shell.
  virtual int run(std::function<std::expected<void, std::string>()> setup,
                  std::function<void(RunEvent)> on_run) = 0;
};

}  // namespace vl::shell
