/*
 * Carries replies, events and listening changes from the threads that send them to the web pages.
 * Each passes through queue() into outbox_ under mutex_; the writer thread takes the whole outbox,
 * turns it into deliveries and appends them to ready_ under ready_mutex_, and deliver() hands
 * these over on the GTK thread. The two locks are not held together, so a sender does not wait
 * while messages are written or handed over.
 */
#include "shell/gtk/gtk_core.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include "shell/gtk/web_view.hpp"

namespace vl::shell::gtk {
namespace {
// A default id equals no running thread's, so is_gtk_thread() is false everywhere until
// mark_gtk_thread() has run.
std::atomic<std::thread::id> gtk_thread{};
}

bool is_gtk_thread() { return gtk_thread.load() == std::this_thread::get_id(); }
void mark_gtk_thread() { gtk_thread.store(std::this_thread::get_id()); }

void GtkCore::post(std::function<void()> task) {
  // The idle source owns the box: its destroy callback frees it whether the task ran or the source
  // was dropped first.
  auto* box = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// With a slice of 4, the five bytes of "abcé" would be cut inside the é; the end backs up to 3,
// giving U+0002 "abc" and then U+0003 "é". The mark comes on top of the slice size.
std::vector<std::string> delivery_slices(std::string message, std::size_t slice) {
  if (message.size() <= slice) return {std::move(message)};
  std::vector<std::string> out;
  out.reserve(message.size() / slice + 1);
  const auto continuation = [&message](std::size_t at) {
    return at < message.size() && (static_cast<unsigned char>(message[at]) & 0xC0) == 0x80;
  };
  for (std::size_t from = 0; from < message.size();) {
    std::size_t end = std::min(from + slice, message.size());
    while (end > from && continuation(end)) --end;
    if (end == from) {  // a slice shorter than one character
      end = from + 1;
      while (continuation(end)) ++end;
    }
    std::string part(1, end == message.size() ? '\x03' : '\x02');
    part.append(message, from, end - from);
    out.push_back(std::move(part));
    from = end;
  }
  return out;
}

GtkCore::~GtkCore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Notified and joined without mutex_, which the writer needs in order to wake and see stopping_.
  // Messages still in the outbox are dropped.
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void GtkCore::send(std::string label, std::string message) {
  queue({.label = std::move(label), .message = std::move(message)});
}

// `message` must not be empty: write_message() takes an event without text for a state event.
void GtkCore::send_event(std::string label, std::string event, std::string message) {
  queue({.label = std::move(label), .event = std::move(event), .message = std::move(message)});
}

void GtkCore::send_state(std::string event, StateMembers members) {
  queue({.event = std::move(event), .members = std::move(members)});
}

void GtkCore::set_listening(std::string_view label, std::set<std::string, std::less<>> events) {
  queue({.label = std::string(label), .listen = std::move(events)});
}

void GtkCore::queue(Outgoing out) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  outbox_.push_back(std::move(out));
  // Started under mutex_, so two first senders cannot both start a writer.
  if (!writer_.joinable()) writer_ = std::thread([this] { write_messages(); });
  wake_.notify_one();
}

void GtkCore::write_messages() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !outbox_.empty(); });
    if (stopping_) return;
    std::deque<Outgoing> batch;
    batch.swap(outbox_);
    lock.unlock();
    std::vector<Delivery> ready;
    for (auto& out : batch) write_message(out, ready);
    batch.clear();
    bool post_now = false;
    if (!ready.empty()) {
      std::lock_guard hold(ready_mutex_);
      for (auto& delivery : ready) ready_.push_back(std::move(delivery));
      // At most one deliver() is pending: the flag stays set until deliver() finds ready_ empty
      // under this same lock, so nothing added is left without a turn.
      post_now = !deliver_posted_;
      deliver_posted_ = true;
    }
    if (post_now) {
      post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->deliver();
      });
    }
    lock.lock();
  }
}

void GtkCore::write_message(Outgoing& out, std::vector<Delivery>& ready) {
  auto add = [&ready](const std::string& label, std::string message) {
    ready.push_back({.label = label, .slices = delivery_slices(std::move(message))});
  };
  if (out.listen) {
    Page& page = pages_[out.label];
    // Going from {a, b} to {b, c}, a is forgotten, b keeps its feed, and c is sent at once if it
    // has a last state.
    for (const auto& event : page.listening)
      if (!out.listen->contains(event)) page.state_feed.forget(event);
    std::vector<std::string> begun;
    for (const auto& event : *out.listen)
      if (!page.listening.contains(event) && latest_states_.contains(event)) begun.push_back(event);
    page.listening = std::move(*out.listen);
    // Changes queued meanwhile are newer and follow, each against what was sent here.
    for (const auto& event : begun) add(out.label, page.state_feed.message(event, latest_states_.find(event)->second));
    return;
  }
  if (out.event.empty()) {
    add(out.label, std::move(out.message));
    return;
  }
  // A page is known here from its first listening message on; earlier events pass it by, but a
  // state is still kept below for when it listens.
  for (auto& [label, page] : pages_) {
    if ((!out.label.empty() && out.label != label) || !page.listening.contains(out.event)) continue;
    add(label, out.message.empty() ? page.state_feed.message(out.event, out.members) : out.message);
  }
  if (out.message.empty()) latest_states_.insert_or_assign(std::move(out.event), std::move(out.members));
}

void GtkCore::deliver() {
  std::size_t handed = 0;
  for (;;) {
    Delivery* delivery = nullptr;
    {
      std::lock_guard lock(ready_mutex_);
      if (ready_.empty()) {
        deliver_posted_ = false;
        return;
      }
      // The reference outlives the lock because the writer only appends, and push_back on a deque
      // leaves references to its elements valid.
      delivery = &ready_.front();  // only this thread takes from the front
    }
    // A window that is gone simply has no page to answer.
    auto it = windows.find(delivery->label);
    WebKitWebView* view = it != windows.end() ? it->second.view : nullptr;
    for (; delivery->next < delivery->slices.size(); ++delivery->next) {
      std::string& text = delivery->slices[delivery->next];
      if (!view) continue;
      // The rest waits for the next turn of the loop, so input and drawing go on between.
      if (handed > 0 && handed + text.size() > kDeliverySliceBytes) {
        // deliver_posted_ stays true and `next` still names this slice, so the next turn resumes
        // here. Of three 1 MiB messages, two go now and the third waits; the first text of a turn
        // goes whatever its size.
        post([weak = weak_from_this()] {
          if (auto self = weak.lock()) self->deliver();
        });
        return;
      }
      deliver_to_page(view, text);
      handed += text.size();
      // Frees the slice's memory now; clear() would keep its capacity until the whole delivery is
      // popped.
      std::string().swap(text);
    }
    std::lock_guard lock(ready_mutex_);
    ready_.pop_front();
  }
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

// A destroyed window keeps its entry, with its configuration, but counts as not found here.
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
  // A null region makes the whole window take input again, an empty one none of it.
  if (enabled) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(window, empty);
    cairo_region_destroy(empty);
  }
}

}  // namespace vl::shell::gtk
