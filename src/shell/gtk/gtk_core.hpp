// Inside the GTK shell: the record shared by the shell, its handle and the replies in
// flight. Outgoing replies and events go through one queue, so per page they arrive in the
// order they were sent, whatever thread sent them. An event reaches only the pages that
// listen to it; a state event carries to each page only what changed since the last it was
// sent there. The messages are written on a thread of their own (with a large lexicon a
// state is tens of megabytes), and the GTK thread hands a long one to its page in slices,
// one per turn of its loop, so that neither holds the loop up.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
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
};

// A page's message longer than this is read off the GTK thread.
inline constexpr std::size_t kReadAsideBytes = 256u << 10;

// The longest text handed to a page in one turn of the GTK loop; a longer message goes in
// slices of this size (cut between characters), each but the last marked U+0002 and the last
// U+0003, which the page's bridge joins before it reads the message.
inline constexpr std::size_t kDeliverySliceBytes = 2u << 20;

// `message` cut as it reaches the page: itself when it fits one slice.
std::vector<std::string> delivery_slices(std::string message, std::size_t slice = kDeliverySliceBytes);

class GtkCore : public std::enable_shared_from_this<GtkCore> {
 public:
  GtkCore() = default;
  GtkCore(const GtkCore&) = delete;
  GtkCore& operator=(const GtkCore&) = delete;
  ~GtkCore();

  // Any thread: queue a reply for the window `label`.
  void send(std::string label, std::string message);
  // Any thread: queue the event message `message` for the page of `label` (every page when
  // empty) if it listens to `event`.
  void send_event(std::string label, std::string event, std::string message);
  // Any thread: queue a state event for every page that listens to it.
  void send_state(std::string event, StateMembers members);
  // Any thread: run `task` on the GTK thread later, in call order; dropped after shutdown.
  static void post(std::function<void()> task);
  bool window_alive(std::string_view label);
  void set_alive(const std::string& label, bool alive);

  // GTK thread only.
  WindowEntry* find(std::string_view label);
  // The page of `label` now listens to exactly `events`, in order with the messages queued.
  // A state event it begins to listen to is sent to it whole at once, as it last went out,
  // so that the first change after carries only what changed (with a large lexicon the whole
  // state is tens of megabytes); one that stopped listening is sent it whole again when it
  // listens again.
  void set_listening(std::string_view label, std::set<std::string, std::less<>> events);
  std::map<std::string, WindowEntry, std::less<>> windows;
  InvokeHandler invoke_handler;
  MessageScreen message_screen;
  MessageBounds message_bounds;  // as the pages were given them
  // The program's commands that arrived before invoke_handler was installed.
  std::vector<Invocation> held_invocations;
  // Page messages behind one being read on another thread: [label, text], in arrival order.
  std::deque<std::pair<std::string, std::string>> waiting_messages;
  bool reading_aside = false;
  std::function<void(WindowEvent&)> window_handler;
  std::function<void(std::vector<std::string>, std::string)> second_instance_handler;
  // Makes a destroyed window again from its first configuration; set by the shell while it lives.
  std::function<void(std::string_view label)> recreate_window;
  GMainLoop* loop = nullptr;
  int exit_code = 0;

 private:
  using EventSet = std::set<std::string, std::less<>>;
  struct Outgoing {
    std::string label;    // a reply's page, or an event's; empty for an event to every page
    std::string event;    // an event's name; empty for a reply
    std::string message;  // the reply or the whole event message; empty for a state event
    StateMembers members;
    std::optional<EventSet> listen;  // set: the page of `label` now listens to these
  };
  struct Delivery {
    std::string label;
    std::vector<std::string> slices;  // what is left to hand over, in order
    std::size_t next = 0;
  };
  // What one page listens to and what it was sent of each state event (writer thread).
  struct Page {
    EventSet listening;
    StateFeed state_feed;
  };
  void queue(Outgoing out);
  void write_messages();  // the writer thread
  void write_message(Outgoing& out, std::vector<Delivery>& ready);
  void deliver();  // GTK thread

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Outgoing> outbox_;
  bool stopping_ = false;
  std::thread writer_;  // started with the first message
  std::set<std::string, std::less<>> alive_;

  // The writer thread's own.
  std::map<std::string, Page, std::less<>> pages_;
  std::map<std::string, StateMembers, std::less<>> latest_states_;  // each state as last sent

  std::mutex ready_mutex_;
  std::deque<Delivery> ready_;  // written, for the GTK thread to hand over
  bool deliver_posted_ = false;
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
