// The Secret Service announces every change of its items and collections on the session bus
// (gnome-keyring and KeePassXC alike): ItemCreated, ItemChanged and ItemDeleted on the
// collection, a PropertiesChanged of the collection's "Locked" when it is locked or unlocked,
// and CollectionChanged on the service. The watch listens to all of them from every
// collection, since an item of ours may live outside the default one, and says only that
// something changed: a deleted item can no longer be asked what it was.
#include "platform/linux/secret_service_watch.hpp"

#include <gio/gio.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/thread_name.hpp"

namespace vl::platform {
namespace {

constexpr const char* kServiceName = "org.freedesktop.secrets";

// What the watch's thread uses. Shared between the handle and the thread, so a handle
// destroyed on that thread (inside `changed`, holding the last reference to its owner)
// leaves the thread what it still needs to end.
struct WatchCore {
  std::function<void()> changed;
  std::chrono::milliseconds settle;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GCancellable* cancellable = g_cancellable_new();
  std::atomic<bool> stopping{false};
  // Used on the watch's thread only.
  GSource* settling = nullptr;  // the timer of the burst under way
  int live_subscriptions = 0;

  WatchCore(std::function<void()> on_change, std::chrono::milliseconds settle_time)
      : changed(std::move(on_change)), settle(settle_time) {}
  ~WatchCore() {
    g_object_unref(cancellable);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
  WatchCore(const WatchCore&) = delete;
  WatchCore& operator=(const WatchCore&) = delete;
};

gboolean burst_settled(gpointer data) {
  auto* core = static_cast<WatchCore*>(data);
  g_source_unref(core->settling);
  core->settling = nullptr;
  if (!core->stopping.load()) core->changed();
  return G_SOURCE_REMOVE;
}

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
  auto* core = static_cast<WatchCore*>(data);
  if (core->stopping.load() || core->settling != nullptr) return;
  core->settling = g_timeout_source_new(static_cast<guint>(core->settle.count()));
  g_source_set_callback(core->settling, burst_settled, core, nullptr);
  g_source_attach(core->settling, core->context);
}

void subscription_ended(gpointer data) { --static_cast<WatchCore*>(data)->live_subscriptions; }

void run_watch(const std::shared_ptr<WatchCore>& core) {
  set_current_thread_name("vocalith-keys");
  g_main_context_push_thread_default(core->context);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, core->cancellable, &error);
  if (bus == nullptr) {
    if (!core->stopping.load()) {
      spdlog::warn("keyring watch: no session bus, keys changed by other programs are seen at the next start: {}",
                   error != nullptr && error->message != nullptr ? error->message : "unknown error");
    }
    if (error != nullptr) g_error_free(error);
    g_main_context_pop_thread_default(core->context);
    return;
  }
  struct Subscription {
    const char* interface;
    const char* member;  // nullptr: every signal of the interface
    const char* arg0;
  };
  const Subscription subscriptions[] = {
      {"org.freedesktop.Secret.Collection", nullptr, nullptr},
      {"org.freedesktop.DBus.Properties", "PropertiesChanged", "org.freedesktop.Secret.Collection"},
      {"org.freedesktop.Secret.Service", nullptr, nullptr},
  };
  std::vector<guint> ids;
  for (const auto& s : subscriptions) {
    ++core->live_subscriptions;
    ids.push_back(g_dbus_connection_signal_subscribe(bus, kServiceName, s.interface, s.member, nullptr, s.arg0,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, on_signal, core.get(),
                                                     subscription_ended));
  }
  g_main_loop_run(core->loop);
  for (guint id : ids) g_dbus_connection_signal_unsubscribe(bus, id);
  // GDBus ends each subscription through this context, and signals of it may still be queued
  // here until then: the core must outlive both.
  while (core->live_subscriptions > 0) g_main_context_iteration(core->context, TRUE);
  if (core->settling != nullptr) {
    g_source_destroy(core->settling);
    g_source_unref(core->settling);
    core->settling = nullptr;
  }
  g_object_unref(bus);
  g_main_context_pop_thread_default(core->context);
}

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

class SecretServiceWatch : public CredentialWatch {
 public:
  SecretServiceWatch(std::function<void()> changed, std::chrono::milliseconds settle)
      : core_(std::make_shared<WatchCore>(std::move(changed), settle)),
        thread_([core = core_] { run_watch(core); }) {}

  ~SecretServiceWatch() override {
    core_->stopping.store(true);
    g_cancellable_cancel(core_->cancellable);
    // Quitting through the context, not directly: a quit that came before the loop runs
    // would be lost, and the thread would never end.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(quit, quit_loop, core_->loop, nullptr);
    g_source_attach(quit, core_->context);
    g_source_unref(quit);
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  SecretServiceWatch(const SecretServiceWatch&) = delete;
  SecretServiceWatch& operator=(const SecretServiceWatch&) = delete;

 private:
  std::shared_ptr<WatchCore> core_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<CredentialWatch> make_secret_service_watch(std::function<void()> changed,
                                                           std::chrono::milliseconds settle) {
  return std::make_unique<SecretServiceWatch>(std::move(changed), settle);
}

}  // namespace vl::platform
