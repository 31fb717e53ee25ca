// The state on the real Secret Service and PulseAudio, and what happens when either stops
// answering: start-up, snapshots, settings rebuilds and the microphone's presence must not
// wait for them, and a key write must fail within its time-out. Stops the session's own
// keyring daemon and sound server (found by their sockets, never by name), so it brings its
// own desktop session.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "core/state/app_state.hpp"
#include "core/state/credentials.hpp"
#include "core/state/snapshot.hpp"
#include "platform/linux/platform_linux.hpp"
#include "test_util.hpp"

namespace {

using namespace vl::state;
using namespace std::chrono_literals;

// The process that owns org.freedesktop.secrets on the session bus; 0 when unknown.
pid_t keyring_pid() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 0;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  guint32 pid = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return static_cast<pid_t>(pid);
}

// The process behind $PULSE_SERVER's socket; 0 when unknown.
pid_t sound_server_pid() {
  const char* server = std::getenv("PULSE_SERVER");
  if (!server || std::string(server).rfind("unix:", 0) != 0) return 0;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", server + 5);
  pid_t pid = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0) pid = cred.pid;
  }
  close(fd);
  return pid;
}

// Stops a process for its lifetime and lets it go on again afterwards, whatever happens.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
  ~Stopped() { resume(); }
  void resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

vl::platform::Platform real_platform(const std::filesystem::path& root) {
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  return {vl::platform::make_xdg_known_folders(),
          vl::platform::make_secret_credential_store({.timeout = 1000ms, .write_timeout = 1000ms}),
          vl::platform::make_pulse_audio_devices({.timeout = 500ms})};
}

TEST(HungServices, NeitherStartUpNorSnapshotWaitsForAStoppedKeyringOrSoundServer) {
  vl::test::TempDir dir;
  // The session's keyring can take seconds over its first answer on a slow machine (the
  // daemon starts on demand and makes its collection): that first answer is not what is
  // measured here.
  ASSERT_TRUE(vl::platform::make_secret_credential_store({.timeout = 30s})->read("volc_speech_api_key"));
  auto first = AppState::create(real_platform(dir.path), {.credential_cache = {.startup_wait = 20s}});
  ASSERT_TRUE(first->credential_cache->loaded());
  ASSERT_TRUE(write_credential(*first->platform.credentials, "volc_speech_api_key", "vk-desktop"));
  ASSERT_TRUE(eventually([&] { return first->platform.audio->has_default_capture_device(); }));
  const pid_t keyring = keyring_pid();
  const pid_t pulse = sound_server_pid();
  ASSERT_GT(keyring, 0);
  ASSERT_GT(pulse, 0);

  Stopped keyring_stopped(keyring);
  Stopped pulse_stopped(pulse);

  // The running program: everything the window's thread does answers from memory.
  auto json = vl::json_parse([&] {
    std::string out;
    EXPECT_TRUE(serialize_snapshot(build_snapshot(*first), out));
    return out;
  }()).value();
  EXPECT_TRUE(json["hasVolcSpeechKey"].get<bool>());
  EXPECT_TRUE(json["micAvailable"].get<bool>()) << "the last answer stands";
  refresh_recognition_settings(*first);
  EXPECT_EQ(first->engine->recognition_settings->copy().volc_speech_key, "vk-desktop");
  // What must talk to the services fails within its time-out, and says why.
  auto written = write_credential(*first->platform.credentials, "openai_api_key", "sk-x");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("没有响应"), std::string::npos) << written.error();
  EXPECT_FALSE(first->platform.audio->set_default_output_mute(true));

  // A start-up meanwhile carries on without the keys and says the keyring is not answering.
  vl::test::TempDir second_dir;
  auto second = AppState::create(real_platform(second_dir.path), {.credential_cache = {.startup_wait = 200ms,
                                                                                       .retry_interval = 0ms}});
  EXPECT_FALSE(second->credential_cache->loaded());
  EXPECT_EQ(second->engine->recognition_settings->copy().volc_speech_key, "");
  ASSERT_TRUE(eventually([&] { return second->inner.lock()->status_banner.starts_with(kKeyringUnreadableBanner); }));

  keyring_stopped.resume();
  pulse_stopped.resume();
  // Each snapshot asks again (a reload still waiting for its time-out lets it pass).
  ASSERT_TRUE(eventually([&] {
    (void)build_snapshot(*second);
    return second->engine->recognition_settings->copy().volc_speech_key == "vk-desktop";
  }));
  EXPECT_TRUE(eventually([&] { return second->inner.lock()->status_banner.empty(); }));
  EXPECT_TRUE(eventually([&] { return second->platform.audio->has_default_capture_device(); }));

  EXPECT_TRUE(write_credential(*first->platform.credentials, "volc_speech_api_key", ""));
}

}  // namespace
