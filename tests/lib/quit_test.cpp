// A quit whose event loop never gets to end the process (stuck on a peer that does not
// answer) still ends it within the grace, after the save in progress has reached its file.
// Each row runs in a child process, which the deadline ends.
#include "lib/quit.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/fs.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(QuitDeadline, AStuckQuitEndsInTimeAfterTheSaveInProgress) {
  struct Case {
    const char* name;
    std::chrono::milliseconds save_takes;  // 0: no save runs; negative: it never ends
    bool written;
  };
  const Case cases[] = {
      {"nothing being saved", 0ms, false},
      {"a save that ends after the grace", 250ms, true},
      {"a save that never ends", -1ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char pattern[] = "/tmp/vl-quit-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path file = fs::path(pattern) / "history.json";
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
      static vl::SaveMutex save;
      std::atomic<bool> holding{false};
      if (c.save_takes != 0ms) {
        std::thread([&] {
          std::lock_guard lock(save);
          holding = true;
          if (c.save_takes < 0ms) for (;;) std::this_thread::sleep_for(1h);
          std::this_thread::sleep_for(c.save_takes);
          (void)vl::write_file_atomic(file, "[]");
        }).detach();
        while (!holding) std::this_thread::yield();
      }
      vl::lib::arm_quit_deadline({&save}, 100ms, 400ms);
      vl::lib::arm_quit_deadline({&save}, 1ms, 1ms);  // armed once: a second quit changes nothing
      for (;;) ::pause();  // the event loop that never returns
    }
    ASSERT_GT(child, 0);
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - started < 5s)
      std::this_thread::sleep_for(5ms);
    const auto took = std::chrono::steady_clock::now() - started;
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    ASSERT_EQ(ended, child) << "still running 5 s after the quit began";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GE(took, 100ms) << "ended before the grace";
    EXPECT_LT(took, 2s) << "grace 100 ms, save wait 400 ms";
    EXPECT_EQ(fs::exists(file), c.written);
    fs::remove_all(pattern);
  }
}

}  // namespace
