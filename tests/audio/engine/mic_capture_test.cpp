#include "audio/engine/mic_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_audio_capture.hpp"

namespace {

using namespace vl::engine;
using namespace std::chrono_literals;
using vl::platform::CaptureFormat;
using vl::platform::CaptureSampleFormat;
using Clock = vl::RecordingState::Clock;

// The microphone thread over a fake device, on a virtual clock the test moves by hand.
struct MicFixture : ::testing::Test {
  std::shared_ptr<vl::test::FakeAudioCapture> device = std::make_shared<vl::test::FakeAudioCapture>();
  std::shared_ptr<vl::RecordingSlot> slot = std::make_shared<vl::RecordingSlot>();
  std::atomic<Clock::rep> virtual_now{Clock::now().time_since_epoch().count()};
  MicWakeChannel channel = make_mic_wake_channel();
  std::thread loop;

  Clock::time_point now() const { return Clock::time_point(Clock::duration(virtual_now.load())); }
  void advance(std::chrono::milliseconds by) { virtual_now += std::chrono::duration_cast<Clock::duration>(by).count(); }

  void start_loop() {
    auto hooks = make_mic_stream_hooks(device, MicBufferContext{slot, {}, nullptr}, [this] { return now(); });
    loop = std::thread([this, hooks, rx = std::move(channel.receiver)]() mutable {
      mic_capture_loop(std::move(rx), hooks, MicLoopTiming{2ms, 15000ms});
    });
  }
  // Bounded wait for a condition the loop thread brings about.
  template <class F>
  bool eventually(F f) {
    for (int i = 0; i < 500; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return f();
  }
  void TearDown() override {
    channel.sender = MicWakeSender(nullptr);  // the last sender gone ends the loop
    if (loop.joinable()) loop.join();
  }
};

TEST_F(MicFixture, OpensInTheDevicesOwnRateAndClosesFifteenSecondsAfterTheLastUse) {
  device->set_device(CaptureFormat{44100, 1, CaptureSampleFormat::i16});
  slot->state.pre_roll = {1.0f, 2.0f};  // captured at the old rate of 48 kHz
  start_loop();
  channel.sender.send();
  ASSERT_TRUE(eventually([&] { std::lock_guard l(slot->mutex); return slot->state.last_mic_use_at == now(); }));
  ASSERT_TRUE(device->is_open());
  {
    std::lock_guard lock(slot->mutex);
    EXPECT_EQ(slot->state.sample_rate, 44100u);
    EXPECT_TRUE(slot->state.pre_roll.empty()) << "samples at another rate are not kept";
  }
  const float buffer[] = {0.1f, 0.2f, 0.3f};
  ASSERT_TRUE(device->push_f32(buffer));
  EXPECT_EQ(slot->state.pre_roll.size(), 3u);

  advance(14999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(device->is_open()) << "still inside the 15 s";
  advance(1ms);
  ASSERT_TRUE(eventually([&] { return !device->is_open(); }));
  std::lock_guard lock(slot->mutex);
  EXPECT_TRUE(slot->state.pre_roll.empty()) << "closing drops the pre-roll";
}

TEST_F(MicFixture, ARecordingDictationKeepsTheStreamOpenAndAWakeMovesTheLastUse) {
  start_loop();
  channel.sender.send();
  ASSERT_TRUE(eventually([&] { return device->is_open(); }));
  { std::lock_guard lock(slot->mutex); slot->state.recording = true; }
  advance(60000ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(device->is_open());
  {
    std::lock_guard lock(slot->mutex);
    slot->state.recording = false;
    slot->state.last_mic_use_at = now();  // the dictation's end counts as a use
  }
  advance(10000ms);
  channel.sender.send();  // a wake 10 s later restarts the 15 s
  ASSERT_TRUE(eventually([&] { std::lock_guard l(slot->mutex); return slot->state.last_mic_use_at == now(); }));
  advance(14000ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(device->is_open());
  advance(1000ms);
  ASSERT_TRUE(eventually([&] { return !device->is_open(); }));
  EXPECT_EQ(device->opens(), 1);
}

TEST_F(MicFixture, NoMicrophoneLeavesNoStreamAndTheNextWakeTriesAgain) {
  device->set_device(std::nullopt);
  start_loop();
  channel.sender.send();
  ASSERT_TRUE(eventually([&] { std::lock_guard l(slot->mutex); return slot->state.last_mic_use_at == now(); }));
  EXPECT_FALSE(device->is_open());
  device->set_device(CaptureFormat{16000, 1, CaptureSampleFormat::f32});
  channel.sender.send();
  ASSERT_TRUE(eventually([&] { return device->is_open(); }));
  EXPECT_EQ(slot->state.sample_rate, 16000u);
}

TEST(MicIdleRule, FutureInstantsAndRecordingNeverExpire) {
  vl::RecordingState st;
  const auto t0 = st.last_mic_use_at;
  EXPECT_FALSE(mic_idle_expired(st, t0 + 14999ms, 15000ms));
  EXPECT_TRUE(mic_idle_expired(st, t0 + 15000ms, 15000ms));
  EXPECT_FALSE(mic_idle_expired(st, t0 - 1000ms, 15000ms));
  st.recording = true;
  EXPECT_FALSE(mic_idle_expired(st, t0 + 3600s, 15000ms));
}

// A dictation that started before the stream told its real rate (the first of a run) keeps
// its cap in seconds: 180 s on the upload route, 90 s on the others, at the stream's rate.
TEST(MicCapture, TheCapFollowsTheRateTheStreamReports) {
  struct Case {
    const char* name;
    uint32_t device_rate;
    bool batch;
    uint64_t cap;
  } cases[] = {
      {"44.1 kHz upload", 44100, true, 44100ull * 180},
      {"44.1 kHz streaming", 44100, false, 44100ull * 90},
      {"8 kHz counts as 16 kHz", 8000, true, 16000ull * 180},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = std::make_shared<vl::test::FakeAudioCapture>();
    device->set_device(CaptureFormat{c.device_rate, 1, CaptureSampleFormat::f32});
    auto slot = std::make_shared<vl::RecordingSlot>();
    slot->state.recording = true;
    slot->state.batch_upload = c.batch;
    slot->state.streaming = !c.batch;
    slot->state.fallback_cap = 48000ull * (c.batch ? 180 : 90);  // counted at the default rate
    auto hooks = make_mic_stream_hooks(device, MicBufferContext{slot, {}, nullptr});
    ASSERT_TRUE(hooks.open_stream());
    EXPECT_EQ(slot->state.fallback_cap, c.cap);
    // The kept audio stops there: one buffer past the cap at most.
    const std::vector<float> second(c.device_rate, 0.1f);
    for (uint64_t s = 0; s <= c.cap / c.device_rate + 1; ++s) device->push_f32(second);
    EXPECT_EQ(slot->state.fallback_samples.size(), (c.cap + c.device_rate - 1) / c.device_rate * c.device_rate);
  }
}

// A stream that the sound server ends under a dictation is reported once, closed at the
// loop's next look, and the next wake opens a new one.
TEST_F(MicFixture, AStreamLostUnderADictationIsReportedAndReplaced) {
  std::atomic<int> reported{0};
  std::string reason;
  auto hooks = make_mic_stream_hooks(device, MicBufferContext{slot, {}, nullptr, 0, [&](const std::string& r) {
    reason = r;
    ++reported;
  }}, [this] { return now(); });
  loop = std::thread([hooks, rx = std::move(channel.receiver)]() mutable {
    mic_capture_loop(std::move(rx), hooks, MicLoopTiming{2ms, 15000ms});
  });
  channel.sender.send();
  ASSERT_TRUE(eventually([&] { return device->is_open(); }));
  { std::lock_guard lock(slot->mutex); slot->state.recording = true; }
  ASSERT_TRUE(device->lose("Connection terminated"));
  device->lose("Connection terminated");  // a backend that reports it twice (when still open)
  EXPECT_EQ(reported.load(), 1);
  EXPECT_EQ(reason, "Connection terminated");
  ASSERT_TRUE(eventually([&] { return !device->is_open(); })) << "the dead stream is closed";
  EXPECT_EQ(device->closes(), 1);
  channel.sender.send();
  ASSERT_TRUE(eventually([&] { return device->is_open(); }));
  EXPECT_EQ(device->opens(), 2);
}

}  // namespace
