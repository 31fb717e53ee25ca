#include "shell/gtk/input_order.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string_view>

#include "shell/gtk/webkit_quirks.hpp"

namespace vl::shell::gtk {
namespace {

constexpr const char* kHandlerName = "vlInputSeen";

// How long the view waits for its page to show that it took the keys or buttons handed to it
// before it hands on the others regardless (a web process that died, an event the page never
// sees).
constexpr std::chrono::milliseconds kPatience{3000};

// The page says, for each real key or button event it gets, which kind it saw: "k" for a key
// pressed or released, "b" for a mouse button. The buttons are told by their pointer events,
// which reach the page also over a disabled control, where WebKit sends no mouse event.
// Registered before any script of the page.
constexpr const char* kSeenScript = R"JS((() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vlInputSeen;
  if (!channel) return;
  const seen = (kind) => (e) => { if (e.isTrusted) channel.postMessage(kind); };
  for (const type of ['keydown', 'keyup']) window.addEventListener(type, seen('k'), true);
  for (const type of ['pointerdown', 'pointerup']) window.addEventListener(type, seen('b'), true);
})();)JS";

enum class Kind { key, button, other };

Kind kind_of(const GdkEvent* event) {
  switch (event->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
      return Kind::key;
    // The double and triple press that GDK adds after a press are no clicks of their own:
    // WebKit counts clicks from the presses.
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
      return Kind::button;
    default:
      return Kind::other;
  }
}

// A key event as the X server stamped it. WebKit hands a key its page left unhandled back to
// GTK as the same event, which passes the view once more on its way to the window.
struct KeyStamp {
  GdkEventType type;
  guint32 time;
  guint16 keycode;
  bool operator==(const KeyStamp&) const = default;
};
KeyStamp stamp_of(const GdkEvent* event) {
  return {event->type, event->key.time, event->key.hardware_keycode};
}

struct InputOrder {
  WebKitWebView* view;
  int keys_unseen = 0;
  int buttons_unseen = 0;
  std::deque<GdkEvent*> held;
  // The keys last handed to WebKit, to know one it hands back.
  std::deque<KeyStamp> handed_keys;
  bool handing_on = false;
  gint64 last_progress = 0;
  guint timer = 0;

  ~InputOrder() {
    if (timer) g_source_remove(timer);
    for (GdkEvent* event : held) gdk_event_free(event);
  }

  bool must_wait(Kind kind) const {
    if (kind == Kind::key) return buttons_unseen > 0;
    if (kind == Kind::button) return keys_unseen > 0;
    return false;
  }
  void handed(const GdkEvent* event, Kind kind) {
    if (kind == Kind::key) {
      ++keys_unseen;
      if (handed_keys.size() == 64) handed_keys.pop_front();
      handed_keys.push_back(stamp_of(event));
    }
    if (kind == Kind::button) ++buttons_unseen;
  }
  // Whether WebKit hands back a key it had (once).
  bool handed_back(const GdkEvent* event) {
    const auto it = std::find(handed_keys.begin(), handed_keys.end(), stamp_of(event));
    if (it == handed_keys.end()) return false;
    handed_keys.erase(it);
    return true;
  }
  void progress() { last_progress = g_get_monotonic_time(); }

  // Hands on the waiting events in their order, as far as the page has caught up.
  void hand_on() {
    while (!held.empty()) {
      GdkEvent* event = held.front();
      const Kind kind = kind_of(event);
      if (must_wait(kind)) break;
      held.pop_front();
      handed(event, kind);
      handing_on = true;
      gtk_widget_event(GTK_WIDGET(view), event);
      handing_on = false;
      gdk_event_free(event);
    }
  }

  void watch() {
    if (timer) return;
    timer = g_timeout_add(250, on_tick, this);
  }

  static gboolean on_tick(gpointer data) {
    auto* self = static_cast<InputOrder*>(data);
    const bool waiting = !self->held.empty() || self->keys_unseen > 0 || self->buttons_unseen > 0;
    if (!waiting) {
      self->timer = 0;
      return G_SOURCE_REMOVE;
    }
    const gint64 patience_us = std::chrono::microseconds(kPatience).count();
    if (g_get_monotonic_time() - self->last_progress >= patience_us) {
      // The page will not tell of these any more.
      spdlog::debug("input order: the page showed no sign of {} keys and {} buttons; {} waiting events handed on",
                    self->keys_unseen, self->buttons_unseen, self->held.size());
      self->keys_unseen = 0;
      self->buttons_unseen = 0;
      self->progress();
      self->hand_on();
    }
    return G_SOURCE_CONTINUE;
  }
};

gboolean on_event(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* order = static_cast<InputOrder*>(data);
  const Kind kind = kind_of(event);
  const bool ordered = kind != Kind::other || event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS;
  if (order->handing_on || !ordered) return FALSE;
  // On its way back to the window, past the page: neither held nor counted.
  if (kind == Kind::key && order->handed_back(event)) return FALSE;
  if (!order->held.empty() || order->must_wait(kind)) {
    if (order->held.empty()) order->progress();
    order->held.push_back(gdk_event_copy(event));
    order->watch();
    return TRUE;
  }
  if (kind != Kind::other) {
    if (order->keys_unseen == 0 && order->buttons_unseen == 0) order->progress();
    order->handed(event, kind);
    order->watch();
  }
  return FALSE;
}

// `data` is the view: the content manager may outlive it, so the order is looked up each time.
void on_seen(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* order = static_cast<InputOrder*>(g_object_get_data(G_OBJECT(data), "vl-input-order"));
  if (!order) return;
  const auto kind = script_message_text(result);
  if (kind == "k" && order->keys_unseen > 0) --order->keys_unseen;
  if (kind == "b" && order->buttons_unseen > 0) --order->buttons_unseen;
  order->progress();
  order->hand_on();
}

}  // namespace

void keep_input_order(WebKitWebView* view, WebKitUserContentManager* content) {
  auto* order = new InputOrder{view};
  g_object_set_data_full(G_OBJECT(view), "vl-input-order", order,
                         [](gpointer data) { delete static_cast<InputOrder*>(data); });
  g_signal_connect(view, "event", G_CALLBACK(on_event), order);

  WebKitUserScript* script = webkit_user_script_new(kSeenScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect_object(content, "script-message-received::vlInputSeen", G_CALLBACK(on_seen), view,
                          GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler(content, kHandlerName);
}

}  // namespace vl::shell::gtk
