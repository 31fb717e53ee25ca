// A quit whose event loop never gets to end the process (stuck on a peer that does not
// answer) still ends it within the grace, after the save in progress has reached its file
// and with the output the program muted unmuted. Each row runs in a child process, which the
// deadline ends.
#include "lib/quit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "common/fs.hpp"
#include "core/state/app_state.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct ChildEnd {
  bool ended = false;  // within 5 s
  int status = 0;
  std::chrono::steady_clock::duration took{};
};

// Runs `quit` in a child process that then waits for good, as an event loop that never
// returns; the child is killed if it is still there 5 s later.
ChildEnd run_quitting_child(const std::function<void()>& quit) {
  ChildEnd out;
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    quit();
    for (;;) ::pause();
  }
  if (child < 0) return out;
  pid_t ended = 0;
  while ((ended = ::waitpid(child, &out.status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - started < 5s)
    std::this_thread::sleep_for(5ms);
  out.took = std::chrono::steady_clock::now() - started;
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &out.status, 0);
  }
  out.ended = ended == child;
  return out;
}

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
    const ChildEnd end = run_quitting_child([&] {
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
      vl::lib::arm_quit_deadline({&save}, nullptr, 100ms, 400ms);
      vl::lib::arm_quit_deadline({&save}, nullptr, 1ms, 1ms);  // armed once: a second quit changes nothing
    });
    ASSERT_TRUE(end.ended) << "still running 5 s after the quit began";
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.status;
    EXPECT_GE(end.took, 100ms) << "ended before the grace";
    EXPECT_LT(end.took, 2s) << "grace 100 ms, save wait 400 ms";
    EXPECT_EQ(fs::exists(file), c.written);
    fs::remove_all(pattern);
  }
}

// The program logs to its standard output, flushing every line. When that is a pipe whose
// reader has stopped reading (a harness that reads the log only at its next check), the pipe
// fills, the writer blocks inside the log holding its lock, and every later log line and
// flush waits behind it: neither the deadline nor the end of the event loop may wait for them.
TEST(QuitDeadline, ALogNobodyReadsDoesNotHoldTheEnd) {
  struct Case {
    const char* name;
    std::function<void()> end;
    int code;
    std::chrono::milliseconds at_least, at_most;
  };
  const Case cases[] = {
      {"the deadline's warning and flush", [] { vl::lib::arm_quit_deadline({}, nullptr, 100ms, 100ms, 100ms, 100ms); },
       0, 100ms, 1500ms},
      {"the end after the event loop", [] { vl::lib::end_process(3, 100ms); }, 3, 0ms, 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildEnd end = run_quitting_child([&] {
      int ends[2];
      if (::pipe(ends) != 0 || ::dup2(ends[1], STDOUT_FILENO) < 0) std::_Exit(90);
      // Filled to the brim; the read end stays open, so a write waits instead of failing.
      ::fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK);
      const std::string block(4096, 'x');
      while (::write(STDOUT_FILENO, block.data(), block.size()) > 0) {
      }
      ::fcntl(STDOUT_FILENO, F_SETFL, 0);
      auto logger = spdlog::stdout_logger_mt("unread");
      logger->flush_on(spdlog::level::info);
      spdlog::set_default_logger(logger);
      std::thread([] { spdlog::info("a line that waits for a reader"); }).detach();
      std::this_thread::sleep_for(50ms);
      c.end();
    });
    ASSERT_TRUE(end.ended) << "still running 5 s after the quit began";
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == c.code) << end.status;
    EXPECT_GE(end.took, c.at_least);
    EXPECT_LT(end.took, c.at_most);
  }
}

// An output that writes its mute state to a file (the parent reads it once the child has
// gone), answering the query and the mute after the delays given; a delay of a minute is a
// server that never answers.
class SlowOutput : public vl::platform::AudioDevices {
 public:
  SlowOutput(fs::path file, std::chrono::milliseconds query, std::chrono::milliseconds mute)
      : file_(std::move(file)), query_(query), mute_(mute) {}
  bool has_default_capture_device() override { return true; }
  bool recheck_default_capture_device() override { return true; }
  void on_capture_device_change(std::function<void()>) override {}
  bool set_default_output_mute(bool mute) override { return set_output_mute("speaker", mute); }
  std::optional<vl::platform::OutputMuteState> default_output_mute() override {
    std::this_thread::sleep_for(query_);
    return output_mute("speaker");
  }
  std::optional<vl::platform::OutputMuteState> output_mute(const std::string& sink) override {
    return vl::platform::OutputMuteState{sink, vl::read_file(file_).value_or("") == "muted"};
  }
  bool set_output_mute(const std::string&, bool mute) override {
    // The server applies it at once; its answer may come late.
    std::ofstream(file_, std::ios::trunc) << (mute ? "muted" : "unmuted");
    if (mute) std::this_thread::sleep_for(mute_);
    return true;
  }

 private:
  fs::path file_;
  std::chrono::milliseconds query_, mute_;
};

// The quit's forced end undoes the mute a dictation's start made, also one still under way
// when the quit began, waiting for the sound server only as long as it may.
TEST(QuitDeadline, AForcedEndUnmutesTheOutput) {
  struct Case {
    const char* name;
    std::chrono::milliseconds query, mute;  // how long the start's two calls take
    bool ever_muted;
    bool muted_after;
    std::chrono::milliseconds at_most;  // until the process is gone
  };
  const Case cases[] = {
      {"muted before the quit", 0ms, 0ms, true, false, 1s},
      {"the mute's answer comes after the grace", 0ms, 400ms, true, false, 1500ms},
      {"the query answers after the quit began: no mute", 400ms, 0ms, false, false, 1500ms},
      {"a server that never answers the mute", 0ms, 60000ms, true, true, 2500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char pattern[] = "/tmp/vl-quit-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path output = fs::path(pattern) / "output";
    const ChildEnd end = run_quitting_child([&] {
      auto mute = std::make_shared<vl::state::AutoMuteState>(std::make_shared<SlowOutput>(output, c.query, c.mute),
                                                             fs::path(pattern) / "debt");
      // The start under way on the hook's thread.
      std::thread([mute] { mute->auto_mute(); }).detach();
      if (c.query == 0ms && c.mute == 0ms) {
        while (!mute->muted().lock()->muted) std::this_thread::yield();
      }
      std::this_thread::sleep_for(20ms);
      vl::lib::arm_quit_deadline({}, mute, 100ms, 400ms, 1000ms);
    });
    ASSERT_TRUE(end.ended) << "still running 5 s after the quit began";
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.status;
    EXPECT_LT(end.took, c.at_most);
    const auto state = vl::read_file(output);
    EXPECT_EQ(state.has_value(), c.ever_muted);
    EXPECT_EQ(state.value_or("") == "muted", c.muted_after);
    fs::remove_all(pattern);
  }
}

}  // namespace
