// The program's handle on its desktop shell, as the core sees it: the one way state changes
// reach the web pages, and the windows, by label, for the few places that move them.
// The GTK shell implements it; tests use a recording fake. Starting the shell (windows,
// tray, handlers, event loop) is in shell/shell.hpp.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/state_feed.hpp"

namespace vl::shell {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends `event` with a JSON payload (already serialised) to every web view, in call order.
  // Any thread may call; it never blocks on the pages.
  virtual void emit_all(std::string_view event, std::string json_payload) = 0;
  // Sends a state event (state_feed.hpp) whose payload is the object made of `members`, in
  // the same order as emit_all's events. A page sees the whole object; how much of it
  // travels is the shell's business. Without a shell of its own it goes out whole.
  virtual void emit_state(std::string_view event, StateMembers members) {
    emit_all(event, join_state_members(members));
  }

  // Sends `event` to the one window's page only, in the same order as emit_all's events; for
  // events no other page reads. A handle without windows of its own sends it to every view.
  virtual void emit_to(std::string_view /*label*/, std::string_view event, std::string json_payload) {
    emit_all(event, std::move(json_payload));
  }

  // Window operations by label ("main", "pill"). Any thread may call: off the event-loop
  // thread they are queued to it in call order. A missing or destroyed window is no error;
  // failures are dropped, because every caller ignores them.
  // True while the window exists (created and not destroyed).
  virtual bool has_window(std::string_view /*label*/) { return false; }
  // Makes a destroyed window again from the configuration it was first made with (shown or
  // hidden as configured, its page loaded anew); nothing while it exists.
  virtual void recreate_window(std::string_view /*label*/) {}
  virtual void show_window(std::string_view /*label*/) {}
  virtual void hide_window(std::string_view /*label*/) {}
  virtual void unminimize_window(std::string_view /*label*/) {}
  // Raises the window and gives it the keyboard focus.
  virtual void focus_window(std::string_view /*label*/) {}
  // Moves the window's top-left corner to screen coordinates (logical pixels).
  virtual void move_window(std::string_view /*label*/, int /*x*/, int /*y*/) {}
  // Mouse input passes through the window to whatever lies below it.
  virtual void set_ignore_cursor_events(std::string_view /*label*/, bool /*ignore*/) {}
  // Ends the event loop; the process then exits with `code` after the exit run event.
  virtual void request_exit(int /*code*/) {}
  // Runs `task` on the event-loop thread (later, in call order). Any thread may call.
  virtual void dispatch(std::function<void()> task) { task(); }
};

}  // namespace vl::shell
