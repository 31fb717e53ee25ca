// Inside the GTK shell: the record shared by the shell, its handle and the replies in
// flight. Outgoing replies and events go through one queue drained on the GTK thread, so
// per page they arrive in the order they were sent, whatever thread sent them. An event
// reaches only the pages that listen to it; a state event carries to each page only what
// changed since the last it was sent there.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "platform/state_feed.hpp"

namespace vl::shell::gtk {

struct WindowEntry {
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool click_through = false;
  bool page_requested = false;  // the page's load has begun
  std::set<std::string, std::less<>> listening;  // the events the page's document listens to
  StateFeed state_feed;                         // what that document was sent of each state event
};

class GtkCore : public std::enable_shared_from_this<GtkCore> {
 public:
  // Any thread: queue a reply for the window `label`.
  void send(std::string label, std::string message);
  // Any thread: queue the event message `message` for the page of `label` (every page when
  // empty) if it listens to `event`.
  void send_event(std::string label, std::string event, std::string message);
  // Any thread: queue a state event for every page that listens to it.
  void send_state(std::string event, StateMembers members);
  // Any thread: run `task` on the GTK thread later, in call order; dropped after shutdown.
  void post(std::function<void()> task);
  bool window_alive(std::string_view label);
  void set_alive(const std::string& label, bool alive);

  // GTK thread only.
  WindowEntry* find(std::string_view label);
  // The page of `label` now listens to exactly `events`. A state event it begins to listen to
  // is sent to it whole at once, as it last went out, so that the first change after carries
  // only what changed (with a large lexicon the whole state is tens of megabytes); one that
  // stopped listening is sent it whole again when it listens again.
  void set_listening(std::string_view label, std::set<std::string, std::less<>> events);
  std::map<std::string, WindowEntry, std::less<>> windows;
  InvokeHandler invoke_handler;
  // The program's commands that arrived before invoke_handler was installed.
  std::vector<Invocation> held_invocations;
  std::function<void(WindowEvent&)> window_handler;
  std::function<void(std::vector<std::string>, std::string)> second_instance_handler;
  // Makes a destroyed window again from its first configuration; set by the shell while it lives.
  std::function<void(std::string_view label)> recreate_window;
  GMainLoop* loop = nullptr;
  int exit_code = 0;

 private:
  struct Outgoing {
    std::string label;    // a reply's page, or an event's; empty for an event to every page
    std::string event;    // an event's name; empty for a reply
    std::string message;  // the reply or the whole event message; empty for a state event
    StateMembers members;
  };
  void queue(Outgoing out);
  void drain();
  std::mutex mutex_;
  std::deque<Outgoing> outbox_;
  std::map<std::string, StateMembers, std::less<>> latest_states_;  // GTK thread: each state as last sent
  bool drain_posted_ = false;
  std::set<std::string, std::less<>> alive_;
};

// True on the thread that initialised GTK (the only one that may touch it).
bool is_gtk_thread();
void mark_gtk_thread();

// Applies (or lifts) the empty input shape that lets clicks through a mapped window.
void apply_click_through(GtkWidget* window, bool enabled);

// The folder dialog and message boxes behind "plugin:dialog|open" and "plugin:dialog|message".
// True when `inv` was one of them (it is then answered, possibly later).
bool handle_dialog_command(GtkWindow* parent, Invocation& inv);

}  // namespace vl::shell::gtk
