// Whether the screen is locked, seen two ways.
//
// A locker that takes the input (i3lock, xsecurelock, slock, xscreensaver): it grabs the
// pointer and the keyboard and covers the screen with a window the window manager does not
// manage. No one of these tells a locker by itself: a menu grabs both devices but covers no
// screen, a drag grabs the pointer, the window manager's key bindings grab the keyboard for a
// moment, a video may fill a screen. X tells nobody of another client's grab, so the backend
// asks with a grab of its own on a window that is never mapped: the server refuses it with
// AlreadyGrabbed while another client holds the device and with GrabNotViewable otherwise,
// so the question never takes a device from anyone. The pointer is asked first and alone in
// the usual case: at a trigger press the program's own trigger grab may hold the keyboard,
// never the pointer. Asked again at every call, so an unlock counts at once.
//
// A session that says it is locked: the desktop's screen saver service
// (org.freedesktop.ScreenSaver on the session bus, ActiveChanged) and logind's LockedHint of
// the program's session (system bus). Both are followed through their change signals on a
// thread and GLib main context of the backend's own; locked() only reads what they said, so
// a bus or a service that does not answer never holds up a caller.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gio/gio.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/platform_linux.hpp"
#include "platform/linux/x11_util.hpp"
#include "platform/thread_name.hpp"

namespace vl::platform {

bool covers_a_monitor(Rect window, const std::vector<Rect>& monitors) {
  return std::any_of(monitors.begin(), monitors.end(), [&](const Rect& m) {
    return m.right > m.left && m.bottom > m.top && window.left <= m.left && window.top <= m.top &&
           window.right >= m.right && window.bottom >= m.bottom;
  });
}

namespace {

constexpr const char* kScreenSaverName = "org.freedesktop.ScreenSaver";
constexpr const char* kLoginName = "org.freedesktop.login1";
constexpr const char* kLoginSession = "org.freedesktop.login1.Session";

// The X side: a connection and a never-mapped window of its own, used one caller at a time.
class LockerProbe {
 public:
  explicit LockerProbe(x11::DisplayPtr display) : display_(std::move(display)) {
    Display* d = display_.get();
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    probe_ = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                           CWOverrideRedirect, &attributes);
    XFlush(d);
  }

  bool locker_holds_input() {
    std::lock_guard lock(mutex_);
    Display* d = display_.get();
    return held_elsewhere(d, true) && held_elsewhere(d, false) && locker_window_shown(d);
  }

 private:
  bool held_elsewhere(Display* d, bool pointer) {
    const int status = pointer ? XGrabPointer(d, probe_, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime)
                               : XGrabKeyboard(d, probe_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (status == GrabSuccess) {
      // Only a mapped window can be granted a grab; should the server think otherwise, the
      // device goes back at once.
      if (pointer) XUngrabPointer(d, CurrentTime);
      else XUngrabKeyboard(d, CurrentTime);
      XFlush(d);
    }
    return status == AlreadyGrabbed || status == GrabFrozen;
  }

  // A mapped window the window manager does not manage that covers a whole monitor.
  static bool locker_window_shown(Display* d) {
    const Window root = DefaultRootWindow(d);
    x11::ErrorTrap trap(d);  // a window may go while it is looked at
    std::vector<Rect> monitors;
    int count = 0;
    if (XRRMonitorInfo* info = XRRGetMonitors(d, root, True, &count)) {
      for (int i = 0; i < count; ++i) {
        monitors.push_back({info[i].x, info[i].y, info[i].x + info[i].width, info[i].y + info[i].height});
      }
      XRRFreeMonitors(info);
    }
    if (monitors.empty()) monitors.push_back({0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))});
    Window root_back = None, parent = None;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, root, &root_back, &parent, &children, &n)) return false;
    std::unique_ptr<Window, int (*)(void*)> owned(children, XFree);
    for (unsigned int i = n; i-- > 0;) {  // from the top of the stack
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d, children[i], &a)) continue;
      if (a.map_state != IsViewable || !a.override_redirect || a.c_class != InputOutput) continue;
      const int border = 2 * a.border_width;
      if (covers_a_monitor({a.x, a.y, a.x + a.width + border, a.y + a.height + border}, monitors)) return true;
    }
    return false;
  }

  std::mutex mutex_;
  x11::DisplayPtr display_;
  Window probe_ = None;
};

// The D-Bus side. Everything but the two flags and `stopping` is used on the watch's thread
// only.
struct BusWatch {
  std::chrono::milliseconds call_timeout;
  std::string login_bus_address;
  std::atomic<bool> screen_saver_active{false};
  std::atomic<bool> login_locked{false};
  std::atomic<bool> stopping{false};
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GCancellable* cancellable = g_cancellable_new();
  int pending_calls = 0;
  // Changes announced since start: an answer to a question asked before the last of them is
  // older than what the signal said.
  unsigned screen_saver_changes = 0;
  unsigned login_changes = 0;
  GDBusConnection* system_bus = nullptr;
  std::string session_path;
  guint properties_subscription = 0;

  explicit BusWatch(const SessionLockSettings& settings)
      : call_timeout(settings.call_timeout), login_bus_address(settings.login_bus_address) {}
  ~BusWatch() {
    g_object_unref(cancellable);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
  BusWatch(const BusWatch&) = delete;
  BusWatch& operator=(const BusWatch&) = delete;
};

void note(std::atomic<bool>& flag, bool locked, const char* source) {
  if (flag.exchange(locked) != locked) {
    spdlog::info("session lock: {} says the screen is {}", source, locked ? "locked" : "unlocked");
  }
}

// An asynchronous call on the watch's thread; `done` gets its reply, nullptr when it failed.
struct Call {
  BusWatch* watch;
  unsigned changes_before;
  void (*done)(BusWatch&, GVariant* reply, unsigned changes_before);
};

void call_finished(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  --call->watch->pending_calls;
  if (error != nullptr) {
    if (!call->watch->stopping.load()) spdlog::info("session lock: a D-Bus question went unanswered: {}", error->message);
    g_error_free(error);
  }
  if (!call->watch->stopping.load()) call->done(*call->watch, reply, call->changes_before);
  if (reply != nullptr) g_variant_unref(reply);
}

void ask(BusWatch& watch, GDBusConnection* bus, const char* name, const char* path, const char* interface,
         const char* method, GVariant* parameters, const char* reply_type, unsigned changes_before,
         void (*done)(BusWatch&, GVariant*, unsigned)) {
  ++watch.pending_calls;
  g_dbus_connection_call(bus, name, path, interface, method, parameters, G_VARIANT_TYPE(reply_type),
                         G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(watch.call_timeout.count()), watch.cancellable,
                         call_finished, new Call{&watch, changes_before, done});
}

// -- the screen saver service

void screen_saver_answered(BusWatch& watch, GVariant* reply, unsigned changes_before) {
  if (reply == nullptr || watch.screen_saver_changes != changes_before) return;
  gboolean active = FALSE;
  g_variant_get(reply, "(b)", &active);
  note(watch.screen_saver_active, active != FALSE, "the screen saver service");
}

void screen_saver_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
  auto& watch = *static_cast<BusWatch*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  ++watch.screen_saver_changes;
  gboolean active = FALSE;
  g_variant_get(parameters, "(b)", &active);
  note(watch.screen_saver_active, active != FALSE, "the screen saver service");
}

void screen_saver_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
  auto& watch = *static_cast<BusWatch*>(data);
  ask(watch, bus, owner, "/org/freedesktop/ScreenSaver", kScreenSaverName, "GetActive", nullptr, "(b)",
      watch.screen_saver_changes, screen_saver_answered);
}

void screen_saver_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto& watch = *static_cast<BusWatch*>(data);
  ++watch.screen_saver_changes;
  note(watch.screen_saver_active, false, "the screen saver service (gone)");
}

// -- logind

void locked_hint_answered(BusWatch& watch, GVariant* reply, unsigned changes_before) {
  if (reply == nullptr || watch.login_changes != changes_before) return;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
    note(watch.login_locked, g_variant_get_boolean(value) != FALSE, "logind");
  }
  g_variant_unref(value);
}

void ask_locked_hint(BusWatch& watch) {
  ask(watch, watch.system_bus, kLoginName, watch.session_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kLoginSession, "LockedHint"), "(v)", watch.login_changes, locked_hint_answered);
}

void session_properties_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* parameters, gpointer data) {
  auto& watch = *static_cast<BusWatch*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  GVariant* changed = g_variant_get_child_value(parameters, 1);
  GVariant* invalidated = g_variant_get_child_value(parameters, 2);
  gboolean hint = FALSE;
  if (g_variant_lookup(changed, "LockedHint", "b", &hint)) {
    ++watch.login_changes;
    note(watch.login_locked, hint != FALSE, "logind");
  } else {
    const gchar** names = g_variant_get_strv(invalidated, nullptr);
    for (const gchar** n = names; n != nullptr && *n != nullptr; ++n) {
      if (std::string_view(*n) == "LockedHint") {
        ++watch.login_changes;
        ask_locked_hint(watch);
      }
    }
    g_free(names);
  }
  g_variant_unref(invalidated);
  g_variant_unref(changed);
}

void session_found(BusWatch& watch, GVariant* reply, unsigned) {
  if (reply == nullptr) return;
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  watch.session_path = path;
  watch.properties_subscription = g_dbus_connection_signal_subscribe(
      watch.system_bus, kLoginName, "org.freedesktop.DBus.Properties", "PropertiesChanged", path, kLoginSession,
      G_DBUS_SIGNAL_FLAGS_NONE, session_properties_changed, &watch, nullptr);
  ask_locked_hint(watch);
}

void login_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
  auto& watch = *static_cast<BusWatch*>(data);
  // The session the program was started in; "auto" lets logind find it by the process.
  const char* id = std::getenv("XDG_SESSION_ID");
  ask(watch, bus, kLoginName, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSession",
      g_variant_new("(s)", id != nullptr && *id != '\0' ? id : "auto"), "(o)", 0, session_found);
}

void login_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto& watch = *static_cast<BusWatch*>(data);
  ++watch.login_changes;
  if (watch.properties_subscription != 0) {
    g_dbus_connection_signal_unsubscribe(watch.system_bus, watch.properties_subscription);
    watch.properties_subscription = 0;
  }
  note(watch.login_locked, false, "logind (gone)");
}

GDBusConnection* connect(BusWatch& watch, GBusType type, const std::string& address, const char* name) {
  GError* error = nullptr;
  GDBusConnection* bus =
      address.empty()
          ? g_bus_get_sync(type, watch.cancellable, &error)
          : g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   static_cast<GDBusConnectionFlags>(
                                                       G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, watch.cancellable, &error);
  if (bus == nullptr) {
    if (!watch.stopping.load()) {
      spdlog::info("session lock: no {} bus, its lock reports are not followed: {}", name,
                   error != nullptr ? error->message : "unknown error");
    }
    if (error != nullptr) g_error_free(error);
  }
  return bus;
}

void run_bus_watch(const std::shared_ptr<BusWatch>& watch) {
  set_current_thread_name("vocalith-lock");
  g_main_context_push_thread_default(watch->context);
  GDBusConnection* session = connect(*watch, G_BUS_TYPE_SESSION, {}, "session");
  guint saver_signal = 0, saver_name = 0, login_name = 0;
  if (session != nullptr) {
    // Any object path: the services send it on more than one.
    saver_signal = g_dbus_connection_signal_subscribe(session, kScreenSaverName, kScreenSaverName, "ActiveChanged",
                                                      nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                      screen_saver_changed, watch.get(), nullptr);
    saver_name = g_bus_watch_name_on_connection(session, kScreenSaverName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                screen_saver_appeared, screen_saver_vanished, watch.get(), nullptr);
  }
  watch->system_bus = connect(*watch, G_BUS_TYPE_SYSTEM, watch->login_bus_address, "system");
  if (watch->system_bus != nullptr) {
    login_name = g_bus_watch_name_on_connection(watch->system_bus, kLoginName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                login_appeared, login_vanished, watch.get(), nullptr);
  }
  if (!watch->stopping.load()) g_main_loop_run(watch->loop);

  if (saver_name != 0) g_bus_unwatch_name(saver_name);
  if (login_name != 0) g_bus_unwatch_name(login_name);
  if (saver_signal != 0) g_dbus_connection_signal_unsubscribe(session, saver_signal);
  if (watch->properties_subscription != 0) {
    g_dbus_connection_signal_unsubscribe(watch->system_bus, watch->properties_subscription);
  }
  // Cancelled calls still answer through this context: their records must be freed here.
  g_cancellable_cancel(watch->cancellable);
  while (watch->pending_calls > 0) g_main_context_iteration(watch->context, TRUE);
  while (g_main_context_iteration(watch->context, FALSE)) {
  }
  if (watch->system_bus != nullptr) g_object_unref(watch->system_bus);
  if (session != nullptr) g_object_unref(session);
  g_main_context_pop_thread_default(watch->context);
}

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

class LinuxSessionLock final : public SessionLock {
 public:
  LinuxSessionLock(x11::DisplayPtr display, const SessionLockSettings& settings)
      : watch_(std::make_shared<BusWatch>(settings)), thread_([watch = watch_] { run_bus_watch(watch); }) {
    if (display) probe_.emplace(std::move(display));
  }
  ~LinuxSessionLock() override {
    watch_->stopping.store(true);
    g_cancellable_cancel(watch_->cancellable);
    // Through the context: a quit before the loop runs would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(quit, quit_loop, watch_->loop, nullptr);
    g_source_attach(quit, watch_->context);
    g_source_unref(quit);
    thread_.join();
  }
  LinuxSessionLock(const LinuxSessionLock&) = delete;
  LinuxSessionLock& operator=(const LinuxSessionLock&) = delete;

  bool locked() override {
    if (watch_->screen_saver_active.load() || watch_->login_locked.load()) return true;
    return probe_ && probe_->locker_holds_input();
  }

 private:
  std::shared_ptr<BusWatch> watch_;
  std::thread thread_;
  std::optional<LockerProbe> probe_;
};

}  // namespace

std::shared_ptr<SessionLock> make_session_lock(SessionLockSettings settings) {
  return std::make_shared<LinuxSessionLock>(x11::open_display(), settings);
}

}  // namespace vl::platform
