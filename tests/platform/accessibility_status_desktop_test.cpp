// The session's accessibility status through the real accessibility bus launcher, on a private
// bus of the test's own: the desktop session's status stays as the other tests have it, and
// the launcher keeps its settings in memory, not in the session's. The status is read and
// switched; a launcher that stops answering costs one time-out; a bus without a launcher says
// so, and asking starts none (the bus could start one on demand).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/platform_linux.hpp"

extern char** environ;

namespace vl::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Answer = std::expected<bool, std::string>;

std::string sh(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// A child with the environment given (KEY=VALUE each), ended by SIGTERM.
class Process {
 public:
  Process(std::vector<std::string> argv, std::vector<std::string> env) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  }
  ~Process() { end(); }
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

std::vector<std::string> environment_without(std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    const std::string name = kv.substr(0, kv.find('='));
    bool drop = false;
    for (auto n : names) drop = drop || name == n;
    if (!drop) out.push_back(kv);
  }
  return out;
}

bool launcher_on(const std::string& bus) {
  return sh("dbus-send --bus=" + bus +
            " --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus")
             .find("boolean true") != std::string::npos;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string launcher_program() {
  for (const char* p : {"/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"}) {
    if (fs::exists(p)) return p;
  }
  return "";
}

TEST(AccessibilityStatusDesktop, TheLauncherIsReadAndSwitchedAndNeverStarted) {
  const std::string launcher_path = launcher_program();
  ASSERT_FALSE(launcher_path.empty()) << "at-spi-bus-launcher is not installed";
  char pattern[] = "/tmp/vocalith-a11y-status.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const std::string bus = "unix:path=" + (dir / "bus").string();
  Process daemon({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus},
                 environment_without({}));
  ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "bus"); }, 10s));

  // No X display: the launcher would name its bus on the session's root window.
  auto launcher_env = environment_without({"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "GSETTINGS_BACKEND"});
  launcher_env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
  launcher_env.push_back("GSETTINGS_BACKEND=memory");
  Process launcher({launcher_path}, launcher_env);
  ASSERT_TRUE(wait_for([&] { return launcher_on(bus); }, 10s));

  auto status = make_session_accessibility_status({.call_timeout = 300ms, .bus_address = bus});
  {
    SCOPED_TRACE("a launcher that answers");
    EXPECT_EQ(status->enabled(), Answer(false));
    EXPECT_TRUE(status->set_enabled(true));
    EXPECT_EQ(status->enabled(), Answer(true));
    EXPECT_TRUE(status->set_enabled(false));
    EXPECT_EQ(status->enabled(), Answer(false));
  }
  {
    SCOPED_TRACE("a launcher that has stopped");
    kill(launcher.pid(), SIGSTOP);
    const auto began = Clock::now();
    const auto on = status->enabled();
    EXPECT_LT(Clock::now() - began, 2s);
    ASSERT_FALSE(on);
    EXPECT_NE(on.error().find("did not answer within 300 ms"), std::string::npos) << on.error();
  }
  {
    SCOPED_TRACE("no launcher");
    launcher.end();
    ASSERT_TRUE(wait_for([&] { return !launcher_on(bus); }, 5s));
    const auto on = status->enabled();
    ASSERT_FALSE(on);
    EXPECT_NE(on.error().find("no accessibility bus"), std::string::npos) << on.error();
    EXPECT_FALSE(status->set_enabled(true));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(launcher_on(bus)) << "the asking started a launcher";
  }
  daemon.end();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vl::platform
