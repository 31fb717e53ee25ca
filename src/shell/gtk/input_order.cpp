#include "shell/gtk/input_order.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "shell/gtk/webkit_quirks.hpp"

namespace vl::shell::gtk {
namespace {

constexpr const char* kHandlerName = "vlInputMark";

// The mark: a modifier key no keyboard sends with this key code. Input methods and GTK's own
// compose context let a lone modifier pass without touching what is being composed, so the
// mark comes out behind every key that went in before it.
constexpr guint kMarkKeyval = GDK_KEY_Hyper_R;
constexpr guint16 kMarkKeycode = 0;

// Each mark carries its name in the modifier bits the page reads back (Shift, Control, Alt,
// Meta), so that a mark the patience gave up on and that comes late answers for its own
// click, never for a later one. Input methods and the compose context pass a lone modifier
// key whatever the state beside it.
constexpr unsigned kMarkNames = 16;
constexpr guint kNameBits[] = {GDK_SHIFT_MASK, GDK_CONTROL_MASK, GDK_MOD1_MASK, GDK_META_MASK};

guint state_of_name(unsigned name) {
  guint state = 0;
  for (unsigned bit = 0; bit < std::size(kNameBits); ++bit) {
    if (name & (1u << bit)) state |= kNameBits[bit];
  }
  return state;
}

// How long the waiting events wait for a mark that may be lost (a web process that died, an
// input method that went away) before they are handed on regardless, counted from the last
// sign that the keys ahead of it are still on their way: on a loaded machine, with an input
// method that answers late, the page can be seconds behind the keyboard.
constexpr std::chrono::milliseconds kPatience{3000};

// The input methods of X (fcitx5, ibus) set this bit on a key they hand back to the program
// after they had it: it entered the program before, in its turn.
constexpr guint kInputMethodPassedMask = 1u << 25;

// The page takes the mark before any script of its own (a capture listener on the window,
// added at document start), keeps it from the app and says when its key-up arrived ("m" and
// the mark's name); of every other key it says that one came ("k").
constexpr const char* kMarkScript = R"JS((() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vlInputMark;
  if (!channel) return;
  const isMark = (e) => e.key === 'Hyper' && (e.code === '' || e.code === 'Unidentified');
  const take = (e) => {
    if (!e.isTrusted) return;
    if (!isMark(e)) {
      if (e.type === 'keydown') channel.postMessage('k');
      return;
    }
    e.preventDefault();
    e.stopImmediatePropagation();
    if (e.type === 'keyup') channel.postMessage('m' + (e.shiftKey | e.ctrlKey << 1 | e.altKey << 2 | e.metaKey << 3));
  };
  for (const type of ['keydown', 'keypress', 'keyup']) window.addEventListener(type, take, true);
})();)JS";

bool is_key(const GdkEvent* event) { return event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE; }

bool is_mark(const GdkEvent* event) {
  return is_key(event) && event->key.keyval == kMarkKeyval && event->key.hardware_keycode == kMarkKeycode;
}

// The events whose order the user made: input, and the closing of the window, which must not
// overtake a click made before it.
bool is_ordered(GdkEventType type) {
  switch (type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_MOTION_NOTIFY:
    case GDK_SCROLL:
    case GDK_ENTER_NOTIFY:
    case GDK_LEAVE_NOTIFY:
    case GDK_FOCUS_CHANGE:
    case GDK_DELETE:
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCH_UPDATE:
    case GDK_TOUCH_END:
    case GDK_TOUCH_CANCEL:
    case GDK_TOUCHPAD_SWIPE:
    case GDK_TOUCHPAD_PINCH:
      return true;
    default:
      return false;
  }
}

// A key as the X server stamped it, to know it again when an input method hands it back.
struct KeyStamp {
  GdkEventType type;
  guint32 time;
  guint16 keycode;
  bool operator==(const KeyStamp&) const = default;
};
KeyStamp stamp_of(const GdkEvent* event) { return {event->type, event->key.time, event->key.hardware_keycode}; }

// One view's barrier. Shared by the list the event handler reads, the view (until it goes) and
// whatever is handing events on: an event handed on (a close) can destroy the view, and with
// it the view's share, while the record is still in use.
struct InputOrder : std::enable_shared_from_this<InputOrder> {
  explicit InputOrder(WebKitWebView* view) : view(view) {}

  // Null once the view has gone: nothing is held or sent for it any more.
  WebKitWebView* view;
  // Keys went in since the last mark.
  bool keys_in = false;
  // The name of the mark the held events wait for.
  std::optional<unsigned> awaited;
  // Marks the patience gave up on: one that comes late answers for nothing.
  std::deque<unsigned> given_up;
  unsigned next_name = 0;
  std::deque<GdkEvent*> held;
  std::deque<KeyStamp> admitted_keys;
  // The last key that went in: the mark goes with its device and layout group.
  GdkEvent* last_key = nullptr;
  guint timer = 0;
  bool handing_on = false;

  ~InputOrder() { detach(); }

  // The view is gone: its held events go with it.
  void detach() {
    view = nullptr;
    stop_waiting();
    for (GdkEvent* event : std::exchange(held, {})) gdk_event_free(event);
    if (last_key) gdk_event_free(std::exchange(last_key, nullptr));
  }

  GdkWindow* window() const {
    if (!view) return nullptr;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    return gtk_widget_is_toplevel(top) ? gtk_widget_get_window(top) : nullptr;
  }

  bool owns(const GdkEvent* event) const {
    GdkWindow* mine = window();
    return mine && event->any.window && gdk_window_get_toplevel(event->any.window) == mine;
  }

  // A key that went in before, coming back from an input method (once).
  bool passed_before(const GdkEvent* event) {
    if (!is_key(event)) return false;
    if (event->key.state & kInputMethodPassedMask) return true;
    const auto it = std::find(admitted_keys.begin(), admitted_keys.end(), stamp_of(event));
    if (it == admitted_keys.end()) return false;
    admitted_keys.erase(it);
    return true;
  }

  // Whether `event` must wait for a mark; sends the mark when it is the one that calls for it.
  bool must_wait(const GdkEvent* event) {
    if (is_key(event)) {
      keys_in = true;
      if (admitted_keys.size() == 64) admitted_keys.pop_front();
      admitted_keys.push_back(stamp_of(event));
      if (last_key) gdk_event_free(last_key);
      last_key = gdk_event_copy(event);
      return false;
    }
    if (event->type != GDK_BUTTON_PRESS || !keys_in) return false;
    return send_mark(event);
  }

  // A name no mark still on its way carries.
  unsigned free_name() {
    if (given_up.size() == kMarkNames - 1) given_up.pop_front();
    unsigned name = next_name;
    while (std::find(given_up.begin(), given_up.end(), name) != given_up.end()) name = (name + 1) % kMarkNames;
    next_name = (name + 1) % kMarkNames;
    return name;
  }

  // Puts a mark (its press and release) behind the keys that went in; false when there is no
  // window to send it to.
  bool send_mark(const GdkEvent* click) {
    keys_in = false;
    GdkWindow* target = window();
    if (!target || !last_key) return false;
    awaited = free_name();
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* mark = gdk_event_new(type);
      mark->key.window = GDK_WINDOW(g_object_ref(target));
      mark->key.send_event = TRUE;
      mark->key.time = gdk_event_get_time(click);
      mark->key.state = state_of_name(*awaited);
      mark->key.keyval = kMarkKeyval;
      mark->key.hardware_keycode = kMarkKeycode;
      mark->key.group = last_key->key.group;
      mark->key.is_modifier = 1;
      gdk_event_set_device(mark, gdk_event_get_device(last_key));
      gdk_event_set_source_device(mark, gdk_event_get_source_device(last_key));
      gdk_event_put(mark);
      gdk_event_free(mark);
    }
    wait_patiently();
    return true;
  }

  void wait_patiently() {
    stop_waiting();
    timer = g_timeout_add(static_cast<guint>(kPatience.count()), on_patience_over, this);
  }

  void stop_waiting() {
    if (timer) g_source_remove(std::exchange(timer, 0));
  }

  // The keys ahead of the mark are still moving: the mark is not lost.
  void progress() {
    if (timer) wait_patiently();
  }

  // Takes an event of this window off GDK's queue; false when it goes on now.
  bool take(GdkEvent* event) {
    if (is_mark(event) || !is_ordered(event->type)) return false;
    if (passed_before(event)) {
      progress();
      return false;
    }
    if (held.empty() && !awaited && !must_wait(event)) return false;
    held.push_back(gdk_event_copy(event));
    return true;
  }

  // Hands on the waiting events in their order, up to a click that waits for a new mark.
  void hand_on() {
    if (handing_on) return;
    const auto self = shared_from_this();
    handing_on = true;
    while (!held.empty() && !awaited) {
      GdkEvent* event = held.front();
      held.pop_front();
      if (must_wait(event)) {
        held.push_front(event);
        break;
      }
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
    handing_on = false;
  }

  void mark_arrived(unsigned name) {
    if (awaited != name) {
      std::erase(given_up, name);
      return;
    }
    awaited.reset();
    stop_waiting();
    hand_on();
  }

  static gboolean on_patience_over(gpointer data) {
    auto* self = static_cast<InputOrder*>(data);
    self->timer = 0;
    spdlog::warn("input order: the mark key never reached the page; {} waiting events handed on", self->held.size());
    self->given_up.push_back(*std::exchange(self->awaited, std::nullopt));
    self->hand_on();
    return G_SOURCE_REMOVE;
  }
};

// Never destroyed: at exit the display may be gone before the records' events could be freed.
std::vector<std::shared_ptr<InputOrder>>& orders() {
  static auto* all = new std::vector<std::shared_ptr<InputOrder>>;
  return *all;
}

void on_gdk_event(GdkEvent* event, gpointer) {
  for (const auto& order : orders()) {
    if (order->owns(event)) {
      if (order->take(event)) return;
      break;
    }
  }
  gtk_main_do_event(event);
}

std::shared_ptr<InputOrder> order_of(WebKitWebView* view) {
  auto* share = static_cast<std::shared_ptr<InputOrder>*>(g_object_get_data(G_OBJECT(view), "vl-input-order"));
  return share ? *share : nullptr;
}

// `data` is the view: the content manager may outlive it, so the order is looked up each time.
void on_page_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  const auto order = order_of(WEBKIT_WEB_VIEW(data));
  if (!order) return;
  const std::string report = script_message_text(result).value_or("");
  if (report.size() > 1 && report[0] == 'm') {
    order->mark_arrived(static_cast<unsigned>(std::atoi(report.c_str() + 1)));
  } else {
    order->progress();
  }
}

}  // namespace

void keep_input_order(WebKitWebView* view, WebKitUserContentManager* content) {
  if (orders().empty()) gdk_event_handler_set(on_gdk_event, nullptr, nullptr);
  auto order = std::make_shared<InputOrder>(view);
  orders().push_back(order);
  g_object_set_data_full(G_OBJECT(view), "vl-input-order", new std::shared_ptr<InputOrder>(order), [](gpointer data) {
    std::unique_ptr<std::shared_ptr<InputOrder>> share(static_cast<std::shared_ptr<InputOrder>*>(data));
    (*share)->detach();
    std::erase(orders(), *share);
  });

  WebKitUserScript* script = webkit_user_script_new(kMarkScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect_object(content, "script-message-received::vlInputMark", G_CALLBACK(on_page_report), view,
                          GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler(content, kHandlerName);
}

}  // namespace vl::shell::gtk
