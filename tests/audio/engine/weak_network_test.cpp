/*
 * Runs the weak-network watchdog and the switch to local recognition against a dictation on a
 * virtual clock. Watched supplies the handles for both and records what they are told; when the
 * watchdog asks for a switch, its callback calls switch_to_local_recognition, which may start
 * local_decode_task on the same io_context. The tasks advance only while run_until polls that
 * context, so start() has to come before it. Tests about a failing session call the switch
 * directly instead of waiting for the watchdog.
 */
#include "audio/engine/weak_network.hpp"

#include <gtest/gtest.h>

#include "audio/engine/virtual_dictation.hpp"

namespace vl::engine {
namespace {

using test::says;
using test::VirtualDictation;

// The handles capture this and the dictation is held by reference, so a Watched must stay in
// place, and its dictation alive, while tasks run on d.io.
struct Watched {
  VirtualDictation& d;
  // Tests set this by hand to play the service; a count above zero keeps the watchdog from
  // switching.
  std::shared_ptr<std::atomic<uint64_t>> responses = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  bool local_loaded = true;
  std::vector<std::pair<double, std::string>> switches;
  std::vector<std::string> notices;
  std::vector<std::string> lost;  // dictations ended for want of a recogniser, with the reason
  bool capture_stopped = false;
  bool ended = false;
  // Null until local decoding is started, which lets tests use it as the sign that a take-over
  // happened.
  std::shared_ptr<std::atomic<bool>> local_stop;

  explicit Watched(VirtualDictation& dictation) : d(dictation) {}

  LocalSwitchHandles switch_handles() {
    return {d.slot, [this] { capture_stopped = true; }, [this] { return local_loaded; },
            [this] {
              stop->store(true);
              // The decoder needs a flag of its own: the watchdog's has just been set, and sharing
              // it would hand the decoder a stop request from the start.
              local_stop = std::make_shared<std::atomic<bool>>(false);
              LocalDecodingHandles h{d.slot,      local_stop, [] { return false; }, d.decoder(),
                                     d.sink(),    d.ticks(kLocalDecodeTick)};
              boost::asio::co_spawn(d.io, local_decode_task(std::move(h)), boost::asio::detached);
            },
            [this](const std::string& text) { notices.push_back(text); },
            [this](const std::string& reason) { lost.push_back(reason); }};
  }

  void start() {
    WatchdogHandles h{d.slot,
                      stop,
                      responses,
                      [this] { return local_loaded; },
                      [this](const std::string& notice) {
                        // The time is noted before the switch runs, so it is the moment of the
                        // watchdog's decision.
                        switches.push_back({d.now(), notice});
                        switch_to_local_recognition(switch_handles(), notice);
                      },
                      d.sink(),
                      d.ticks(kWatchdogTick)};
    // The handler ignores the exception pointer, so ended means the task is over, whether it
    // returned or threw.
    boost::asio::co_spawn(d.io, weak_network_watchdog_task(std::move(h)), [this](std::exception_ptr) { ended = true; });
  }
};

TEST(WeakNetwork, SilentServiceMovesToLocalAfterOneAndAHalfSecondsOfVoice) {
  // The 0.3 s of silence at the start must not count towards the 1.5 s, so the switch is due at
  // 1.8 and not at 1.5.
  VirtualDictation d([](double t) { return t >= 0.3; }, true);
  Watched w(d);
  w.start();
  // The time left after the switch lets the local decoder produce the live text checked below.
  d.run_until(3.0);
  ASSERT_EQ(w.switches.size(), 1u);
  EXPECT_GE(w.switches[0].first, 1.8);
  EXPECT_LE(w.switches[0].first, 1.8 + 0.11 + 0.01);
  EXPECT_EQ(w.notices, std::vector<std::string>{std::string(kWeakNetworkNotice)});
  EXPECT_TRUE(w.capture_stopped);
  EXPECT_TRUE(w.ended);
  EXPECT_FALSE(d.slot->state.streaming);
  ASSERT_TRUE(w.local_stop);
  EXPECT_FALSE(d.live.empty()) << "local decoding took over the live text";
}

TEST(WeakNetwork, NoSwitchWhenTheServiceAnsweredOrNothingIsLoaded) {
  // Each case takes away one condition for the switch, while 4 s of unbroken voice would otherwise
  // be more than enough.
  struct Case {
    const char* name;
    uint64_t responses;
    bool loaded;
  } cases[] = {{"service answered", 1, true}, {"no local recogniser", 0, false}};
  for (const auto& c : cases) {
    VirtualDictation d([](double) { return true; }, true);
    Watched w(d);
    w.responses->store(c.responses);
    w.local_loaded = c.loaded;
    w.start();
    d.run_until(4.0);
    EXPECT_TRUE(w.switches.empty()) << c.name;
    EXPECT_TRUE(d.slot->state.streaming) << c.name;
    // Not switching does not finish the watchdog; it is still running after 4 s.
    EXPECT_FALSE(w.ended) << c.name;
  }
}

TEST(WeakNetwork, PauseHandsTheLiveTextOverOnce) {
  VirtualDictation d([](double t) { return t < 1.0; }, true);
  Watched w(d);
  w.local_loaded = false;
  {
    // The lock must be released before run_until, because capturing a buffer takes the same mutex.
    std::lock_guard lock(d.slot->mutex);
    d.slot->state.live_text = "服务的半句";
  }
  w.start();
  d.run_until(2.0);
  // The pause lasts a full second and the watchdog keeps ticking through it, yet the text is
  // handed over a single time.
  ASSERT_EQ(d.live.size(), 1u);
  EXPECT_EQ(d.live[0].text, "服务的半句");
  EXPECT_TRUE(d.live[0].definite);
  EXPECT_GE(d.now(), 1.2);
}

TEST(WeakNetwork, SecondSwitchRequestChangesNothing) {
  VirtualDictation d([](double) { return true; }, true);
  Watched w(d);
  d.run_until(0.5);
  switch_to_local_recognition(w.switch_handles(), "会话失败");
  // The first call has already taken the dictation off streaming, so this one must add no second
  // notice.
  switch_to_local_recognition(w.switch_handles(), "again");
  EXPECT_EQ(w.notices, std::vector<std::string>{"会话失败"});
}

// A session that fails takes over only with a recogniser to take over: without one no
// take-over is announced, the reason stays in the record for the finish and the dictation
// is ended, since nothing will recognise what is said from here on.
TEST(WeakNetwork, AFailureWithNoRecogniserIsNoTakeOver) {
  // The reason goes to exactly one place: notices when a recogniser takes over, lost when there is
  // none. Only in the second case does it also stay in the record.
  struct Case {
    const char* name;
    bool loaded;
    std::vector<std::string> notices, lost;
    const char* kept_reason;
  } cases[] = {
      {"recogniser loaded", true, {"连接中断：服务端长时间无响应"}, {}, ""},
      {"nothing loaded", false, {}, {"连接中断：服务端长时间无响应"}, "连接中断：服务端长时间无响应"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualDictation d([](double) { return true; }, true);
    Watched w(d);
    w.local_loaded = c.loaded;
    d.run_until(0.5);
    switch_to_local_recognition(w.switch_handles(), "连接中断：服务端长时间无响应");
    // A repeated request must neither announce anything nor replace the reason kept by the first.
    switch_to_local_recognition(w.switch_handles(), "again");
    EXPECT_EQ(w.notices, c.notices);
    EXPECT_EQ(w.lost, c.lost);
    EXPECT_TRUE(w.capture_stopped);
    EXPECT_EQ(static_cast<bool>(w.local_stop), c.loaded) << "local decoding started";
    std::lock_guard lock(d.slot->mutex);
    EXPECT_FALSE(d.slot->state.streaming);
    EXPECT_EQ(d.slot->state.recognition_lost, c.kept_reason);
  }
}

// The service fails mid-sentence: the local recogniser gets the whole dictation from its
// first sample, so the live text covers everything that was said, not only what followed.
TEST(WeakNetwork, FailureMidDictationKeepsTheWholeUtterance) {
  VirtualDictation d([](double t) { return t < 2.5; }, true);
  Watched w(d);
  // An answered service also holds the watchdog back, so the call below is the only switch in this
  // test.
  w.responses->store(2);  // the service answered at first
  w.start();
  d.run_until(1.2);
  switch_to_local_recognition(w.switch_handles(), "连接中断：连接已断开");
  d.run_until(3.0);
  std::lock_guard lock(d.slot->mutex);
  // 2.5 s of voice at one character per 0.1 s is 25. Decoding only what followed the switch at 1.2
  // s would give 13.
  EXPECT_EQ(d.slot->state.live_text, says(25));
  EXPECT_TRUE(d.slot->state.fallback_samples.empty());
  ASSERT_FALSE(d.live.empty());
  EXPECT_EQ(d.live.back().text, says(25));
}

}  // namespace
}  // namespace vl::engine
