/*
 * Feeds hand-made sample buffers through process_mic_buffer and checks what it leaves in the
 * RecordingSlot record: voice counters, pre-roll, take_samples and fallback_samples. make_slot
 * builds the record and context_for wraps it with a fixed whisper answer. The calls run on the
 * test's own thread, so the record is read afterwards without its mutex. The level meter is not
 * part of the slot, so it is read after the calls that fed it. RMS, gain, down-mixing and integer
 * conversion are pure functions and are checked directly with small tables.
 */
#include "audio/engine/mic_buffer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "audio/engine/level_meter.hpp"
#include "audio/engine/mic_format.hpp"

namespace {

using namespace vl::engine;

// Both flags false means the local route; having no Route at all means the slot is not recording.
struct Route {
  bool streaming = false;
  bool batch = false;
};

// A capture record at `rate` that records on `route` (or not at all).
std::shared_ptr<vl::RecordingSlot> make_slot(uint32_t rate, std::optional<Route> route) {
  auto slot = std::make_shared<vl::RecordingSlot>();
  slot->state.sample_rate = rate;
  // Without a route the record stays idle, and its buffers go to the pre-roll instead of a take.
  if (route) {
    slot->state.recording = true;
    slot->state.streaming = route->streaming;
    slot->state.batch_upload = route->batch;
    // The cap counts samples, not seconds: 48000 Hz gives 4320000. Widening the rate first makes
    // the multiplication 64-bit.
    slot->state.fallback_cap = uint64_t{rate} * 90;
  }
  return slot;
}

MicBufferContext context_for(std::shared_ptr<vl::RecordingSlot> slot, bool whisper) {
  return MicBufferContext{std::move(slot), [whisper] { return whisper; }, nullptr};
}

// The RMS of a constant signal is the magnitude of its value, so a test can set a buffer's level
// exactly.
std::vector<float> constant(std::size_t n, float value) { return std::vector<float>(n, value); }

TEST(MicBuffer, GateWithAndWithoutWhisperGain) {
  struct Case {
    const char* name;
    float level;
    bool whisper;
    bool voiced;
  } cases[] = {
      {"just above the gate", 0.0081f, false, true},
      {"just below the gate", 0.0079f, false, false},
      {"silence", 0.0f, false, false},
      {"whisper level without whisper gain", 0.003f, false, false},
      {"whisper level with whisper gain", 0.003f, true, true},
      {"below the whisper gate", 0.002f, true, false},
      {"loud speech with whisper gain", 0.2f, true, true},
  };
  for (const auto& c : cases) {
    // A fresh record per case, because the counters below are totals and would carry over.
    auto slot = make_slot(48000, Route{});
    process_mic_buffer(context_for(slot, c.whisper), constant(480, c.level));
    const auto& st = slot->state;
    EXPECT_EQ(st.voice_seen, c.voiced) << c.name;
    EXPECT_EQ(st.voiced_samples, c.voiced ? 480u : 0u) << c.name;
    EXPECT_EQ(st.quiet_samples, c.voiced ? 0u : 480u) << c.name;
    // The meter gets the level before any whisper gain: 0.003 with whisper on still reads as
    // meter_from_rms(0.003).
    EXPECT_NEAR(level_meter().copy().raw_level, meter_from_rms(c.level), 1e-6f) << c.name;
  }
}

TEST(MicBuffer, RmsUsesEveryFourthSampleFromSixteenOn) {
  std::vector<float> fifteen(15, 0.0f), sixteen(16, 0.0f);
  fifteen[1] = 0.3f;  // counted: all 15 samples are used
  sixteen[1] = 0.3f;  // skipped: only 0, 4, 8, 12 are used
  // One sample of 0.3 among 15 gives sqrt(0.09 / 15), about 0.077.
  EXPECT_NEAR(buffer_rms(fifteen), 0.3f / std::sqrt(15.0f), 1e-6f);
  EXPECT_EQ(buffer_rms(sixteen), 0.0f);
}

TEST(MicBuffer, WhisperGainTable) {
  // The gain aims at an RMS of 0.065 and is limited to 4.5: 0.01 would need 6.5 and gets 4.5, 0.03
  // gets about 2.17. At 0.05 the formula would give 1.3, but that level lies outside the window
  // and stays at 1.
  struct Case {
    const char* name;
    float rms;
    bool whisper;
    float gain;
  } cases[] = {
      {"below the whisper gate", 0.002f, true, 1.0f},  {"quiet whisper clamps to 4.5", 0.01f, true, 4.5f},
      {"soft speech", 0.03f, true, 0.065f / 0.03f},    {"outside the window", 0.05f, true, 1.0f},
      {"switch off", 0.01f, false, 1.0f},
  };
  for (const auto& c : cases) EXPECT_NEAR(whisper_gain_for(c.rms, c.whisper), c.gain, 1e-5f) << c.name;

  // Times 4.5 these become 0.648, 0.9, 0.66 and -0.9. The first stays linear; the others go
  // through tanh, which keeps the sign and holds the result within 1.
  std::vector<float> samples{0.144f, 0.2f, 0.66f / 4.5f, -0.2f};
  apply_whisper_gain(samples, 4.5f);
  EXPECT_NEAR(samples[0], 0.648f, 1e-6f) << "below the soft clip: unchanged product";
  EXPECT_NEAR(samples[1], std::tanh(0.9f), 1e-6f);
  EXPECT_NEAR(samples[2], std::tanh(0.66f), 1e-6f) << "0.66 clips below a product of 0.65";
  EXPECT_NEAR(samples[3], -std::tanh(0.9f), 1e-6f);
}

TEST(MicBuffer, PreRollKeepsTheNewestSamplesInOrder) {
  // keep is 0.22 s of samples with a floor of 1600: 48000 Hz gives 10560, while 4000 Hz would give
  // only 880 and is raised to 1600.
  struct Case {
    uint32_t rate;
    std::size_t keep;
  } cases[] = {{48000, 10560}, {44100, 9702}, {16000, 3520}, {8000, 1760}, {4000, 1600}};
  for (const auto& c : cases) {
    EXPECT_EQ(pre_roll_keep(c.rate), c.keep) << c.rate;
    auto slot = make_slot(c.rate, std::nullopt);
    // A little over half the limit, so one buffer never fills the pre-roll and the third round has
    // to push old samples out.
    std::vector<float> numbered(c.keep / 2 + 7);
    float next = 0.0f;
    for (int round = 0; round < 3; ++round) {
      // Numbering the samples across rounds makes order and loss visible; a float holds whole
      // numbers of this size exactly.
      for (float& x : numbered) x = next++;
      process_mic_buffer(context_for(slot, false), numbered);
    }
    const auto& pre = slot->state.pre_roll;
    ASSERT_EQ(pre.size(), c.keep) << c.rate;
    EXPECT_EQ(pre.back(), next - 1) << c.rate;
    // At 48000 Hz 15861 samples go in, so the oldest one left must be number 5301.
    EXPECT_TRUE(std::is_sorted(pre.begin(), pre.end()) && pre.front() == next - static_cast<float>(c.keep)) << c.rate;
    EXPECT_TRUE(slot->state.take_samples.empty());
  }
}

TEST(MicBuffer, SilenceBeforeTheFirstWordIsCutToAQuarterSecond) {
  // The local route keeps take_samples, the streaming route only the fallback copy.
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streaming" : "local");
    auto slot = make_slot(48000, Route{.streaming = streaming});
    auto& kept = streaming ? slot->state.fallback_samples : slot->state.take_samples;
    auto ctx = context_for(slot, false);
    // 30 buffers are 14400 silent samples, more than the 12000 that make a quarter second at 48
    // kHz, so the front has to be trimmed.
    for (int i = 0; i < 30; ++i) process_mic_buffer(ctx, constant(480, 0.0f));
    EXPECT_EQ(kept.size(), 12000u);
    process_mic_buffer(ctx, constant(480, 0.1f));
    // Once voice has been seen, silence is kept in full: these 30 buffers and the voiced one add
    // 31 * 480 samples to the 12000.
    for (int i = 0; i < 30; ++i) process_mic_buffer(ctx, constant(480, 0.0f));
    EXPECT_EQ(kept.size(), 12000u + 480u * 31);
    // The voiced buffer reset this count, so the silence before it is not included.
    EXPECT_EQ(slot->state.quiet_samples, 480u * 30);
    if (streaming) { EXPECT_TRUE(slot->state.take_samples.empty()) << "the recording is kept once"; }
    if (!streaming) { EXPECT_TRUE(slot->state.fallback_samples.empty()); }
  }
}

// A streaming dictation moved to the local recogniser while a buffer was between its two
// looks at the record: the buffer follows the recording into take_samples.
TEST(MicBuffer, ABufferDuringASwitchToLocalFollowsTheRecording) {
  auto slot = make_slot(16000, Route{.streaming = true});
  bool switched = false;
  MicBufferContext ctx{slot, [&] {
    // The switch may run only once: a second exchange would replace take_samples with the fallback
    // copy, which is empty by then.
    if (!switched) {  // the switch happens between the two locked sections
      // Locking here requires that process_mic_buffer asks for the whisper setting while it does
      // not hold the slot's mutex.
      std::lock_guard lock(slot->mutex);
      slot->state.streaming = false;
      slot->state.take_samples = std::exchange(slot->state.fallback_samples, {});
      switched = true;
    }
    return false;
  }, nullptr};
  process_mic_buffer(context_for(slot, false), constant(160, 0.1f));
  process_mic_buffer(ctx, constant(160, 0.2f));
  // 160 samples moved over by the switch plus the 160 of the buffer that was under way.
  EXPECT_EQ(slot->state.take_samples.size(), 320u);
  EXPECT_TRUE(slot->state.fallback_samples.empty());
}

TEST(MicBuffer, BatchRouteCountsVoicedFifthsAndKeepsOnlyTheFallback) {
  auto slot = make_slot(48000, Route{.batch = true});
  auto ctx = context_for(slot, false);
  for (int i = 0; i < 200; ++i) process_mic_buffer(ctx, constant(480, 0.1f));  // 2 s of voice
  // One count per fifth of a second of voice: 96000 samples / 9600 = 10.
  EXPECT_EQ(level_meter().copy().recognized_count, 10u);
  EXPECT_TRUE(slot->state.take_samples.empty());
  EXPECT_EQ(slot->state.fallback_samples.size(), 96000u);
}

TEST(MicBuffer, FallbackStopsAtItsCapAfterAWholeBuffer) {
  auto slot = make_slot(16000, Route{.streaming = true});
  slot->state.fallback_cap = 1000;
  auto ctx = context_for(slot, false);
  // The size before each append is 0, 300, 600 and 900, all below 1000; the fifth buffer finds
  // 1200 and is refused whole.
  for (int i = 0; i < 5; ++i) process_mic_buffer(ctx, constant(300, 0.1f));
  EXPECT_EQ(slot->state.fallback_samples.size(), 1200u);  // below the cap before each append
  EXPECT_TRUE(slot->state.take_samples.empty());
}

TEST(MicBuffer, ABufferFromAStreamAtAnotherRateIsDropped) {
  auto slot = make_slot(44100, std::nullopt);
  MicBufferContext ctx = context_for(slot, false);
  ctx.stream_rate = 48000;  // a stream that the record no longer describes
  process_mic_buffer(ctx, constant(480, 0.1f));
  EXPECT_TRUE(slot->state.pre_roll.empty());
  // The same context is accepted once its rate matches the record again, so the drop leaves
  // nothing behind that blocks later buffers.
  ctx.stream_rate = 44100;
  process_mic_buffer(ctx, constant(441, 0.1f));
  EXPECT_EQ(slot->state.pre_roll.size(), 441u);
}

TEST(MicFormat, DownmixAndConversion) {
  struct Case {
    const char* name;
    std::vector<float> in;
    uint16_t channels;
    std::vector<float> out;
  } cases[] = {
      {"mono passes through", {0.1f, -0.2f, 0.3f}, 1, {0.1f, -0.2f, 0.3f}},
      {"stereo halves", {0.2f, 0.4f, -1.0f, 1.0f}, 2, {0.3f, 0.0f}},
      {"stereo drops the incomplete frame", {0.2f, 0.4f, 0.6f, 0.8f, 0.9f}, 2, {0.3f, 0.7f}},
      {"three channels, one incomplete", {0.3f, 0.3f, 0.3f, 0.9f, 0.9f}, 3, {0.3f}},
      {"zero channels counts as mono", {0.5f}, 0, {0.5f}},
      {"shorter than one frame", {0.5f}, 2, {}},
  };
  for (const auto& c : cases) {
    auto out = downmix_to_mono(c.in, c.channels);
    ASSERT_EQ(out.size(), c.out.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.out[i], 1e-6f) << c.name;
  }
  // Division by 32768 maps the lowest value to exactly -1 and the highest to just under 1. A power
  // of two divides without rounding, so exact comparison works.
  const int16_t s16[] = {-32768, 0, 16384, 32767};
  EXPECT_EQ(pcm16_to_float(s16), (std::vector<float>{-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}));
  // Unsigned samples have their midpoint at 32768, which is subtracted first: 49152 becomes 16384,
  // then 0.5.
  const uint16_t u16[] = {0, 32768, 49152, 65535};
  EXPECT_EQ(upcm16_to_float(u16), (std::vector<float>{-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}));
}

TEST(MicFormat, StereoInt16BuffersReachTheRecordAsMono) {
  auto slot = make_slot(48000, std::nullopt);
  // Two whole frames and a stray value: (0.5 + 0) / 2 = 0.25, (0.5 + 0.5) / 2 = 0.5, and the last
  // 1 is dropped.
  const int16_t stereo[] = {16384, 0, 16384, 16384, 1};
  on_mic_data_i16(context_for(slot, false), 2, stereo);
  EXPECT_EQ(slot->state.pre_roll, (std::vector<float>{0.25f, 0.5f}));
}

}  // namespace
