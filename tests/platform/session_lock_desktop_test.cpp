// The screen lock against the session's X server and buses: a real locker (i3lock) counts and
// its end counts at once; grabs without a window over the screen (a menu) and a window over
// the screen without grabs (a video) do not; the screen saver service and logind are followed
// through stand-ins of the test's own (logind on a private bus in place of the system bus).
// Run inside scripts/with-desktop.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/platform_linux.hpp"

// Handed to the children in spawn, so that they inherit DISPLAY and the rest of this process's
// environment.
extern char** environ;

namespace vl::platform {
namespace {

using namespace std::chrono_literals;

// Polls on the calling thread, about every 10 ms. The condition is tested before the clock, so one
// that already holds returns true without sleeping, and it is tested at least once whatever the
// limit. The limit does not interrupt a slow condition: time spent inside done() comes on top.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Starts a program found through PATH and returns its pid, or -1 when the spawn call reports an
// error. args is taken by value because argv points into its strings, which must be writable and
// live until the call returns; it needs at least the program name.
pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// Takes a pid above 0 that spawn returned: kill with -1 would signal every process the user may
// signal, so callers assert the pid first. waitpid reaps the child, so on return the process is
// really gone and the checks that follow do not race with its exit.
void end(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

TEST(SessionLockDesktop, ARealLockerCountsAndItsEndCountsAtOnce) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/with-desktop";
  auto lock = make_session_lock();
  // Asks 20 times in a row, so an answer that flickers between calls fails as well as a wrong one.
  auto ask = [&](bool expected) {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(lock->locked(), expected);
  };
  ask(false);
  // With -n i3lock stays in the foreground, so this pid is the locker itself; a forked locker
  // would outlive the process that end() stops.
  const pid_t locker = spawn({"i3lock", "-n"});
  ASSERT_GT(locker, 0) << "i3lock is missing";
  EXPECT_TRUE(eventually([&] { return lock->locked(); })) << "i3lock never counted";
  ask(true);
  end(locker);
  // 500 ms instead of the default 5 s: the unlock has to be noticed promptly, not just at some
  // point.
  EXPECT_TRUE(eventually([&] { return !lock->locked(); }, 500ms)) << "still locked after i3lock went";
}

// Another client's window and grabs, as the case says.
TEST(SessionLockDesktop, OnlyGrabsWithAWindowOverTheScreenCount) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/with-desktop";
  auto lock = make_session_lock();
  struct Case {
    const char* name;
    bool covers_screen;
    bool grabs;
    bool locked;
  };
  const Case cases[] = {
      {"a menu: grabs, a small window", false, true, false},
      {"a video: a window over the screen, no grabs", true, false, false},
      {"a locker: both", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A connection per case makes the window and the grabs belong to another client than the
    // lock's, and lets one close remove them all.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const int screen = DefaultScreen(d);
    XSetWindowAttributes attributes{};
    // Keeps a window manager from placing, resizing or framing the window, so it covers exactly
    // the area asked for: the whole screen, or 200 by 300 at the top left corner.
    attributes.override_redirect = True;
    const unsigned width = c.covers_screen ? DisplayWidth(d, screen) : 200;
    const unsigned height = c.covers_screen ? DisplayHeight(d, screen) : 300;
    const Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(d, w);
    // Waits until the server has handled the map request, since a grab on a window that is not
    // viewable is refused.
    XSync(d, False);
    if (c.grabs) {
      // A grab fails while another client holds the device, so it is tried again until it succeeds
      // or the limit passes.
      EXPECT_TRUE(eventually([&] {
        return XGrabPointer(d, w, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
      }));
      EXPECT_TRUE(eventually([&] { return XGrabKeyboard(d, w, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess; }));
    }
    // Asked once without polling: the window and grabs are already in place, and waiting for the
    // expected answer could hide a wrong first one.
    EXPECT_EQ(lock->locked(), c.locked);
    XCloseDisplay(d);
    // Closing the display destroyed the window and released the grabs; the next case must start
    // from an unlocked state.
    EXPECT_TRUE(eventually([&] { return !lock->locked(); }, 500ms));
  }
}

// One object (at each of `paths`) on a bus connection of its own, served on a thread of its own: a method that
// answers from `method`, properties read from `property`, signals sent on request.
class StandInService {
 public:
  using Method = std::function<GVariant*(const std::string& method)>;
  using Property = std::function<GVariant*(const std::string& name)>;

  // Returns once the thread has learnt whether it got the name, so owned() is settled and bus_ is
  // set before a test calls emit(). The thread copies the address and the path list but just the
  // pointers to name, xml and the path strings, which must outlive the object; the callers pass
  // literals or constants.
  StandInService(const std::string& address, const char* name, std::vector<const char*> paths, const char* xml,
                 Method method, Property property = {})
      : method_(std::move(method)), property_(std::move(property)) {
    thread_ = std::thread([=, this] { run(address, name, paths, xml); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return owned_ != 0; });
  }
  ~StandInService() {
    // The quit is queued on the service's context rather than called from here. If the thread has
    // not entered g_main_loop_run yet, the queued call still runs once it does, whereas a direct
    // quit before that point would be lost and join() would hang.
    g_main_context_invoke(context_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool owned() const { return owned_ == 1; }

  // Sends a signal from the object; returns once it went out.
  void emit(const char* path, const char* interface, const char* member, GVariant* parameters) {
    g_dbus_connection_emit_signal(bus_, nullptr, path, interface, member, parameters, nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  // The service thread's whole life: connect, register the objects, ask for the name, report the
  // outcome, then serve calls until the destructor stops the loop.
  void run(const std::string& address, const char* name, const std::vector<const char*>& paths, const char* xml) {
    // GDBus delivers calls to the context that is the thread's default at registration, so this
    // has to come before the objects are registered for loop_ to serve them.
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
           GDBusMethodInvocation* invocation, gpointer self) {
          // Runs on the service thread, as do property reads, so state that a test shares with its
          // callbacks has to be atomic or locked.
          g_dbus_method_invocation_return_value(invocation, static_cast<StandInService*>(self)->method_(method));
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer self) -> GVariant* { return static_cast<StandInService*>(self)->property_(name); },
        nullptr, {}};
    // Objects are registered before the name is requested, so a client that sees the name appear
    // finds them there. Each path gets each interface in the XML: two paths and two interfaces
    // make four registrations.
    for (const char* path : paths) {
      for (GDBusInterfaceInfo** i = node->interfaces; *i != nullptr; ++i) {
        g_dbus_connection_register_object(bus_, path, *i, &vtable, this, nullptr, nullptr);
      }
    }
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint answer = 0;
    if (reply != nullptr) g_variant_get(reply, "(u)", &answer), g_variant_unref(reply);
    {
      std::lock_guard lock(mutex_);
      // A failed call leaves answer at 0 and so counts as refused. The value is never left at 0,
      // which is what the constructor waits on.
      owned_ = answer == 1 ? 1 : 2;
    }
    ready_.notify_all();
    g_main_loop_run(loop_);
    // Closing the connection makes the bus drop the name, which is how clients learn that the
    // service went.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
  }

  Method method_;
  Property property_;
  // Must stay declared before loop_, whose initialiser uses it.
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  GDBusConnection* bus_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_;
  int owned_ = 0;  // 1 owned, 2 refused
  std::thread thread_;
};

constexpr const char* kScreenSaverXml = R"(<node><interface name="org.freedesktop.ScreenSaver">
  <method name="GetActive"><arg type="b" direction="out"/></method>
  <signal name="ActiveChanged"><arg type="b"/></signal></interface></node>)";
constexpr const char* kLogindXml = R"(<node><interface name="org.freedesktop.login1.Manager">
  <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method></interface>
  <interface name="org.freedesktop.login1.Session"><property name="LockedHint" type="b" access="read"/></interface></node>)";

TEST(SessionLockDesktop, TheScreenSaverServiceIsFollowed) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(address, nullptr) << "run inside scripts/with-desktop";
  // Read by the GetActive callback on the service thread while the test thread changes it.
  std::atomic<bool> active{true};
  // Active before the program looks: its first question finds it.
  auto service = std::make_unique<StandInService>(address, "org.freedesktop.ScreenSaver",
                                                  std::vector<const char*>{"/org/freedesktop/ScreenSaver"}, kScreenSaverXml, [&](const std::string&) {
                                                    return g_variant_new("(b)", active.load());
                                                  });
  ASSERT_TRUE(service->owned());
  auto lock = make_session_lock();
  EXPECT_TRUE(eventually([&] { return lock->locked(); })) << "GetActive";
  // Changed before the signal goes out, so a client that asks GetActive again on receiving it gets
  // the same answer.
  active = false;
  service->emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", g_variant_new("(b)", FALSE));
  EXPECT_TRUE(eventually([&] { return !lock->locked(); })) << "ActiveChanged(false)";
  active = true;
  service->emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", g_variant_new("(b)", TRUE));
  EXPECT_TRUE(eventually([&] { return lock->locked(); })) << "ActiveChanged(true)";
  service.reset();  // a service that goes while it says locked leaves nothing locked
  EXPECT_TRUE(eventually([&] { return !lock->locked(); })) << "the service went";
}

// Announces the hint as the standard PropertiesChanged signal: interface name, changed values,
// invalidated names. g_variant_new consumes the builder, so it needs no clearing, and the null
// stands for an empty list of invalidated names.
void send_locked_hint(StandInService& logind, const char* path, bool hint) {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(hint));
  logind.emit(path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
              g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr));
}

TEST(SessionLockDesktop, LogindsLockedHintIsFollowed) {
  // A bus of the test's own in place of the system bus.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string socket = std::string(runtime != nullptr ? runtime : "/tmp") + "/session-lock-test-bus";
  const std::string address = "unix:path=" + socket;
  // A socket file left by an earlier run would satisfy the wait below before the new daemon
  // listens.
  unlink(socket.c_str());
  // With --nofork the pid stays that of the daemon, so end() stops the bus itself.
  const pid_t daemon = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(eventually([&] { return access(socket.c_str(), F_OK) == 0; }));
  {
    // This scope makes the lock and the service go, in that order, while the bus they are
    // connected to still runs.
    constexpr const char* kSession = "/org/freedesktop/login1/session/c7";
    std::atomic<bool> hint{true};
    StandInService logind(
        address, "org.freedesktop.login1", {"/org/freedesktop/login1", kSession}, kLogindXml,
        [=](const std::string&) { return g_variant_new("(o)", kSession); },
        [&](const std::string& name) { return name == "LockedHint" ? g_variant_new_boolean(hint.load()) : nullptr; });
    ASSERT_TRUE(logind.owned());
    auto lock = make_session_lock({.login_bus_address = address});
    EXPECT_TRUE(eventually([&] { return lock->locked(); })) << "LockedHint read at the start";
    hint = false;
    send_locked_hint(logind, kSession, false);
    EXPECT_TRUE(eventually([&] { return !lock->locked(); })) << "LockedHint false";
    hint = true;
    send_locked_hint(logind, kSession, true);
    EXPECT_TRUE(eventually([&] { return lock->locked(); })) << "LockedHint true";
  }
  end(daemon);
  unlink(socket.c_str());
}

}  // namespace
}  // namespace vl::platform
