#include "audio/engine/mic_thread.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vl::engine;
using namespace std::chrono_literals;

TEST(MicWakeChannel, MessagesAreCountedAndALostReceiverSwallowsThem) {
  auto channel = make_mic_wake_channel();
  channel.sender.send();
  channel.sender.send();
  EXPECT_EQ(channel.receiver.wait(0ms), 2u);
  EXPECT_EQ(channel.receiver.wait(10ms), 0u);
  MicWakeSender sender = channel.sender;
  { MicWakeReceiver gone = std::move(channel.receiver); }
  sender.send();  // no receiver any more: nothing happens, nothing blocks
}

TEST(MicLoop, OpensOnWakeAndClosesAfterIdleUnlessRecording) {
  auto channel = make_mic_wake_channel();
  std::mutex m;
  std::vector<std::string> calls;
  std::atomic<bool> recording{false};
  MicStreamHooks hooks{
      [&] { std::lock_guard l(m); calls.push_back("open"); return true; },
      [&] { std::lock_guard l(m); calls.push_back("close"); },
      [&] { return recording.load(); }};
  auto log = [&] { std::lock_guard l(m); return calls; };
  std::thread loop([&, rx = std::move(channel.receiver)]() mutable {
    mic_capture_loop(std::move(rx), hooks, MicLoopTiming{5ms, 60ms});
  });

  // Waits (bounded) until the hooks were called `n` times, so a loaded machine cannot flake.
  auto wait_for_calls = [&](std::size_t n) {
    for (int i = 0; i < 500 && log().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return log();
  };

  recording = true;
  channel.sender.send();
  EXPECT_EQ(wait_for_calls(1), std::vector<std::string>{"open"});
  std::this_thread::sleep_for(150ms);  // idle long enough, but a dictation records
  channel.sender.send();               // a second wake while open opens nothing new
  EXPECT_EQ(log(), std::vector<std::string>{"open"});
  recording = false;
  EXPECT_EQ(wait_for_calls(2), (std::vector<std::string>{"open", "close"}));
  channel.sender = MicWakeSender(nullptr);
  loop.join();
}

// A wake that comes while the loop looks at an idle stream (after its wait has returned, as
// on a busy machine) is a use: the stream is not closed under it and opened again.
TEST(MicLoop, AWakeDuringTheIdleLookKeepsTheStreamOpen) {
  auto channel = make_mic_wake_channel();
  std::mutex m;
  std::vector<std::string> calls;
  auto add = [&](std::string call) {
    std::lock_guard l(m);
    calls.push_back(std::move(call));
  };
  MicWakeSender late = channel.sender;
  int looks = 0;
  MicStreamHooks hooks{[&] { add("open"); return true; }, [&] { add("close"); }, [] { return false; },
                       [&] { add("used"); },
                       [&](std::chrono::milliseconds) {
                         // Idle at every look; during the first one a wake arrives.
                         if (++looks == 1) late.send();
                         return true;
                       }};
  std::thread loop([&, rx = std::move(channel.receiver)]() mutable {
    mic_capture_loop(std::move(rx), hooks, MicLoopTiming{1ms, 1ms});
  });
  channel.sender.send();
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard l(m);
      if (!calls.empty() && calls.back() == "close") break;
    }
    std::this_thread::sleep_for(10ms);
  }
  channel.sender = MicWakeSender(nullptr);
  late = MicWakeSender(nullptr);
  loop.join();
  std::lock_guard l(m);
  EXPECT_EQ(calls, (std::vector<std::string>{"open", "used", "used", "close"}));
}

// The thread's voluntary context switches, each one a return from a wait.
long wakeups_of(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  return -1;
}

TEST(MicLoop, AClosedStreamSleepsUntilTheNextWake) {
  auto channel = make_mic_wake_channel();
  std::atomic<int> opens{0};
  MicStreamHooks hooks{[&] { ++opens; return false; }, [] {}, [] { return false; }};  // no microphone
  std::promise<pid_t> tid;
  std::thread loop([&, rx = std::move(channel.receiver)]() mutable {
    tid.set_value(gettid());
    mic_capture_loop(std::move(rx), hooks, MicLoopTiming{1ms, 1ms});
  });
  const pid_t loop_tid = tid.get_future().get();
  channel.sender.send();
  for (int i = 0; i < 500 && opens.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(opens.load(), 1);
  const long before = wakeups_of(loop_tid);
  std::this_thread::sleep_for(100ms);  // a loop that looked every 1 ms would wake ~100 times
  EXPECT_LE(wakeups_of(loop_tid) - before, 1);
  channel.sender.send();  // the next wake still tries to open
  for (int i = 0; i < 500 && opens.load() == 1; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(opens.load(), 2);
  channel.sender = MicWakeSender(nullptr);
  loop.join();
}

TEST(MicThread, RunsTheBodyOnANamedThread) {
  auto channel = make_mic_wake_channel();
  std::promise<std::string> name;
  ASSERT_TRUE(start_mic_thread(std::move(channel.receiver), [&](MicWakeReceiver) {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name.set_value(buffer);
  }));
  EXPECT_EQ(name.get_future().get(), "vocalith-wasapi");  // Linux keeps 15 bytes;
}

}  // namespace

namespace {

TEST(MicLoop, EndsAndClosesTheStreamWhenEverySenderIsGone) {
  auto channel = vl::engine::make_mic_wake_channel();
  std::atomic<int> closes{0};
  vl::engine::MicStreamHooks hooks{[] { return true; }, [&] { ++closes; }, [] { return false; }};
  std::optional<vl::engine::MicWakeSender> sender = channel.sender;
  channel.sender = vl::engine::MicWakeSender(nullptr);
  std::thread loop([&, rx = std::move(channel.receiver)]() mutable {
    vl::engine::mic_capture_loop(std::move(rx), hooks, vl::engine::MicLoopTiming{std::chrono::hours(1), std::chrono::hours(1)});
  });
  sender->send();
  vl::engine::MicWakeSender copy = *sender;
  sender.reset();  // one copy still holds the channel
  copy.send();
  { auto gone = std::move(copy); }
  loop.join();  // returns without waiting out the hour-long poll
  EXPECT_EQ(closes.load(), 1);
}

}  // namespace
