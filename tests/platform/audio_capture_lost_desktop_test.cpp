// A capture stream whose PulseAudio server goes away: a private server of the test's own (the
// session's is left alone) is captured from and then killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "platform/linux/platform_linux.hpp"

namespace vl::platform {
namespace {

using namespace std::chrono_literals;

// A pulseaudio of its own on a private socket, with a virtual microphone as default source.
class PrivatePulse {
 public:
  // The process id in the name keeps test processes running at the same time from sharing a socket
  // or configuration.
  PrivatePulse() : dir_(std::filesystem::temp_directory_path() / ("vl-pulse-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the configuration is complete
    // on disk before the fork. The order of its lines matters: the remapped source needs the
    // sink's monitor, and the default needs the source.
    std::ofstream(dir_ / "test.pa") << "load-module module-native-protocol-unix auth-anonymous=1 "
                                       "auth-cookie-enabled=0 socket="
                                    << (dir_ / "native").string() << "\n"
                                    << "load-module module-null-sink sink_name=feed\n"
                                       "load-module module-remap-source master=feed.monitor source_name=mic\n"
                                       "set-default-source mic\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
      // The session's server holds the server's bus name: this one goes without the bus.
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
      const std::string config = (dir_ / "test.pa").string();
      ::execlp("pulseaudio", "pulseaudio", "-n", "-F", config.c_str(), "--daemonize=no", "--exit-idle-time=-1",
               "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--system=no", "--log-target=stderr",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Done in the parent after the fork, so clients made from here on connect to the private
    // socket. The old value is kept for the destructor.
    if (const char* before = std::getenv("PULSE_SERVER")) saved_ = before;
    ::setenv("PULSE_SERVER", ("unix:" + (dir_ / "native").string()).c_str(), 1);
  }
  // The server is killed and reaped before its directory is removed, so it cannot still be writing
  // there.
  ~PrivatePulse() {
    kill();
    if (saved_) ::setenv("PULSE_SERVER", saved_->c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
    // Takes the overload that reports through an error code, as a destructor must not throw.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  void kill() {
    // Makes a second call harmless, and covers a failed fork: signalling process -1 would reach
    // every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  // Empty when the variable was not set at all, which is restored by unsetting it.
  std::optional<std::string> saved_;
};

TEST(PulseCaptureLost, AServerThatGoesAwayEndsTheStreamOnce) {
  // Declared first and so destroyed last, after the stream, whose callbacks refer to the locals in
  // between.
  PrivatePulse server;
  auto capture = make_pulse_audio_capture();
  std::optional<CaptureFormat> format;
  // The server needs time to start, so a missing format means try again, for up to ten seconds.
  for (auto until = std::chrono::steady_clock::now() + 10s; !format && std::chrono::steady_clock::now() < until;) {
    format = capture->default_input_format();
    if (!format) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(format) << "the private server did not come up";

  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<int> buffers{0};
  int lost = 0;
  std::string reason;
  CaptureCallbacks callbacks;
  // Both sample types feed one counter, so the test holds whichever format the source has.
  callbacks.on_f32 = [&](std::span<const float>) { ++buffers; };
  callbacks.on_i16 = [&](std::span<const int16_t>) { ++buffers; };
  callbacks.on_lost = [&](const std::string& why) {
    std::lock_guard lock(mutex);
    ++lost;
    reason = why;
    changed.notify_all();
  };
  auto stream = capture->open_default_input(*format, callbacks);
  ASSERT_TRUE(stream);
  // Capture must be running before the kill, or the later check for silence would prove nothing.
  for (auto until = std::chrono::steady_clock::now() + 5s; buffers == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(buffers.load(), 0) << "the stream captured nothing";

  server.kill();
  {
    std::unique_lock lock(mutex);
    // The predicate also catches a loss reported before the wait began, whose notification would
    // otherwise be missed.
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return lost > 0; })) << "the loss was not reported";
  }
  // The first pause lets a buffer already under way arrive; the count must then stand still over
  // the second.
  std::this_thread::sleep_for(200ms);
  const int after = buffers.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(buffers.load(), after) << "no buffer after the loss";
  // Declared after the stream, so the mutex is released before the stream closes and a callback at
  // that moment could not deadlock on it.
  std::lock_guard lock(mutex);
  EXPECT_EQ(lost, 1);
  EXPECT_FALSE(reason.empty());
  // Closing the dead stream neither hangs nor reports again (checked by the test's end).
}

}  // namespace
}  // namespace vl::platform
