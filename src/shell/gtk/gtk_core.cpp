#include "shell/gtk/gtk_core.hpp"

#include <atomic>
#include <thread>

#include "shell/gtk/web_view.hpp"

namespace vl::shell::gtk {
namespace {
std::atomic<std::thread::id> gtk_thread{};
}

bool is_gtk_thread() { return gtk_thread.load() == std::this_thread::get_id(); }
void mark_gtk_thread() { gtk_thread.store(std::this_thread::get_id()); }

void GtkCore::post(std::function<void()> task) {
  auto* box = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkCore::send(std::string label, std::string message) {
  queue({.label = std::move(label), .message = std::move(message)});
}

void GtkCore::send_event(std::string label, std::string event, std::string message) {
  queue({.label = std::move(label), .event = std::move(event), .message = std::move(message)});
}

void GtkCore::send_state(std::string event, StateMembers members) {
  queue({.event = std::move(event), .members = std::move(members)});
}

void GtkCore::queue(Outgoing out) {
  {
    std::lock_guard lock(mutex_);
    outbox_.push_back(std::move(out));
    if (drain_posted_) return;
    drain_posted_ = true;
  }
  post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drain();
  });
}

void GtkCore::drain() {
  std::deque<Outgoing> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(outbox_);
    drain_posted_ = false;
  }
  for (auto& out : batch) {
    for (auto& [name, entry] : windows) {
      // A window that is gone simply has no page to answer.
      if (!entry.view || (!out.label.empty() && out.label != name)) continue;
      if (!out.event.empty() && !entry.listening.contains(out.event)) continue;
      deliver_to_page(entry.view, out.message.empty() ? entry.state_feed.message(out.event, out.members) : out.message);
    }
    if (out.message.empty()) latest_states_.insert_or_assign(std::move(out.event), std::move(out.members));
  }
}

void GtkCore::set_listening(std::string_view label, std::set<std::string, std::less<>> events) {
  auto it = windows.find(label);
  if (it == windows.end() || !it->second.view) return;
  WindowEntry& entry = it->second;
  for (const auto& event : entry.listening)
    if (!events.contains(event)) entry.state_feed.forget(event);
  std::vector<std::string> begun;
  for (const auto& event : events)
    if (!entry.listening.contains(event) && latest_states_.contains(event)) begun.push_back(event);
  entry.listening = std::move(events);
  // Changes queued meanwhile are newer and follow, each against what was sent here.
  for (const auto& event : begun)
    deliver_to_page(entry.view, entry.state_feed.message(event, latest_states_.find(event)->second));
}

bool GtkCore::window_alive(std::string_view label) {
  std::lock_guard lock(mutex_);
  return alive_.contains(label);
}

void GtkCore::set_alive(const std::string& label, bool alive) {
  std::lock_guard lock(mutex_);
  if (alive) {
    alive_.insert(label);
  } else {
    alive_.erase(label);
  }
}

WindowEntry* GtkCore::find(std::string_view label) {
  auto it = windows.find(label);
  if (it == windows.end() || !it->second.window) return nullptr;
  return &it->second;
}

void apply_click_through(GtkWidget* window, bool enabled) {
  if (!gtk_widget_get_realized(window)) return;
  // The window manager frames the window after GTK first set the shape, and the frame then
  // keeps catching clicks: clear the shape and set it again once the window is mapped.
  gtk_widget_input_shape_combine_region(window, nullptr);
  if (enabled) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(window, empty);
    cairo_region_destroy(empty);
  }
}

}  // namespace vl::shell::gtk
