/*
 * Runs local_decode_task against a VirtualDictation, whose speech is given as a function of the
 * time in seconds, and checks what gets decoded, sent live and committed to local_text. Test and
 * task share the recording slot and a stop flag; run_until or poll lets the task advance between
 * checks. Some tests skip the task and call the decide and apply functions directly on a
 * RecordingState, to reach orders of events that are hard to time.
 */
#include "audio/engine/local_decoding.hpp"

#include <gtest/gtest.h>

#include "audio/engine/virtual_dictation.hpp"

namespace vl::engine {
namespace {

using test::says;
using test::VirtualDictation;
constexpr uint32_t kRate = VirtualDictation::kRate;

// Starts the task on construction and records its end. The completion callback holds this, so the
// object must stay where it is, and io must not run that callback after it is gone.
struct Running {
  VirtualDictation& d;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  bool ended = false;

  explicit Running(VirtualDictation& dictation) : d(dictation) {
    LocalDecodingHandles h{d.slot, stop, [] { return false; }, d.decoder(), d.sink(), d.ticks(kLocalDecodeTick)};
    boost::asio::co_spawn(d.io, local_decode_task(std::move(h)), [this](std::exception_ptr) { ended = true; });
  }
};

// Takes the slot's mutex and returns a copy, so the text can be compared after the lock is
// released.
std::string committed(VirtualDictation& d) {
  std::lock_guard lock(d.slot->mutex);
  return d.slot->state.local_text;
}

TEST(LocalDecoding, SilenceNeverDecodes) {
  VirtualDictation d([](double) { return false; });
  Running task(d);
  d.run_until(6.0);
  EXPECT_TRUE(d.decoded_lengths.empty());
  // Without speech the take may not grow with the recording: after 6 s at most the last quarter
  // second is still held.
  EXPECT_LE(d.slot->state.take_samples.size(), kRate / 4);
  d.stop_recording();
  d.run_until(6.2);
  EXPECT_TRUE(task.ended);
}

// 2 s of speech and then silence: partial results while it lasts, one re-send at the pause,
// a commit with a comma once the take reaches 4.8 s.
TEST(LocalDecoding, SpeechThenPauseCommitsWithAComma) {
  VirtualDictation d([](double t) { return t >= 0.5 && t < 2.5; });
  Running task(d);
  d.run_until(2.6);
  ASSERT_FALSE(d.live.empty());
  EXPECT_FALSE(d.live.back().definite);
  EXPECT_EQ(committed(d), "");
  for (size_t i = 1; i < d.live.size(); ++i) EXPECT_NE(d.live[i].text, d.live[i - 1].text) << "unchanged partials are not sent";

  d.run_until(2.9);  // 0.185 s of silence: the unchanged text once more, as definite
  ASSERT_TRUE(d.live.back().definite);
  const size_t resent = d.live.size();
  d.run_until(3.5);
  EXPECT_EQ(d.live.size(), resent) << "sent only once per pause";

  // The take starts a quarter second before the speech, at about 0.25 s, so it reaches 4.8 s at
  // about 5.05 s. At the previous check, 3.5 s, it was still too short to commit.
  d.run_until(6.0);
  EXPECT_EQ(committed(d), says(20) + "，");
  EXPECT_EQ(d.live.back().text, says(20) + "，");
  EXPECT_TRUE(d.live.back().definite);
  // The committed segment: the quarter second kept before speech, the speech, and the
  // silence up to 4.8 s.
  const size_t segment = *std::max_element(d.decoded_lengths.begin(), d.decoded_lengths.end());
  EXPECT_GE(segment, kRate * 48 / 10);
  EXPECT_LT(segment, kRate * 48 / 10 + kRate / 10);
  task.stop->store(true);
  d.run_until(6.2);
  EXPECT_TRUE(task.ended);
}

// Both rows stop soon after the first commit. Continuous speech is cut at about 14.5 s; after 10 s
// of speech a pause of roughly a quarter second is enough, giving a segment of 10.25 s or slightly
// more. Neither cut adds a comma.
TEST(LocalDecoding, LengthLimitsCommitWithoutAComma) {
  struct Case {
    const char* name;
    std::function<bool(double)> voiced;
    double run_to;
    double min_segment, max_segment;  // seconds
  } cases[] = {
      {"continuous speech", [](double) { return true; }, 15.0, 14.5, 14.7},
      {"short pause after 9.5 s", [](double t) { return t < 10.0 || t > 10.3; }, 10.5, 10.25, 10.4},
  };
  for (const auto& c : cases) {
    VirtualDictation d(c.voiced);
    Running task(d);
    d.run_until(c.run_to);
    const std::string text = committed(d);
    ASSERT_FALSE(text.empty()) << c.name;
    EXPECT_EQ(text.find("，"), std::string::npos) << c.name;
    const size_t segment = *std::max_element(d.decoded_lengths.begin(), d.decoded_lengths.end());
    EXPECT_GE(segment, c.min_segment * kRate) << c.name;
    EXPECT_LE(segment, c.max_segment * kRate) << c.name;
    // The next segment starts with the last tenth of a second of the committed one.
    EXPECT_GE(d.slot->state.take_samples.size(), kRate / 10) << c.name;
  }
}

TEST(LocalDecoding, FallbackTakeIsCommittedWholeAtOnce) {
  VirtualDictation d([](double) { return true; });
  {
    // Filled before the task is started, so nothing else uses the state yet and no lock is taken.
    auto& s = d.slot->state;
    s.take_samples.assign(20 * kRate, 0.3f);
    s.voice_seen = true;
    s.voiced_samples = 20 * kRate;
  }
  Running task(d);
  d.run_until(0.005);
  // 20 s is well past the 14.5 s at which continuous speech is cut, yet the take must go out as
  // one decode, not in pieces.
  ASSERT_EQ(d.decoded_lengths.size(), 1u);
  EXPECT_EQ(d.decoded_lengths[0], 20u * kRate);
  EXPECT_EQ(committed(d), says(200));
}

TEST(LocalDecoding, PartialIsDroppedWhenTheCommittedTextMoved) {
  RecordingState s;
  s.sample_rate = kRate;
  s.recording = true;
  s.voice_seen = true;
  s.voiced_samples = kRate;
  s.take_samples.assign(kRate, 0.3f);
  auto cycle = decide_local_cycle(s);
  ASSERT_EQ(cycle.kind, LocalCycle::Kind::partial);
  EXPECT_TRUE(s.local_decode_in_flight);
  EXPECT_EQ(decide_local_cycle(s).kind, LocalCycle::Kind::nothing) << "one decode at a time";
  // The cycle carries the committed text as it was when the decode began. Changing it here makes
  // the two differ, so the partial is discarded and its samples are not counted as applied, but
  // the in-flight flag must still be cleared or no further decode could start.
  s.local_text = "别处提交的";
  EXPECT_EQ(apply_local_partial(s, "新", cycle.text, cycle.voiced_samples), std::nullopt);
  EXPECT_EQ(s.local_applied_samples, 0u);
  EXPECT_FALSE(s.local_decode_in_flight);

  struct Case {
    const char* text;
    bool comma;
    const char* committed;
  } commits[] = {{"你好", true, "你好，"}, {"你好。", true, "你好。"}, {"why?", true, "why?"},
                 {"hello", false, "hello"}, {"", true, ""}};
  // The comma is added only to text that is not empty and does not already end in a sentence mark:
  // "你好" gains one, "你好。" and "why?" stay as they are.
  for (const auto& c : commits) {
    RecordingState r;
    r.recording = true;
    apply_local_commit(r, c.text, c.comma);
    EXPECT_EQ(r.local_text, c.committed) << c.text;
  }
}

// A decode that comes back after its dictation stopped: the finish still gets a commit, but
// once the next dictation has started in the record nothing of the old one lands there.
TEST(LocalDecoding, LateResultLandsOnlyInItsOwnDictation) {
  struct Case {
    const char* name;
    double take_seconds;  // 15 s commits at the first cycle, 1 s decodes a partial
    bool next_started;
    const char* committed;
  } cases[] = {{"commit after the finish", 15.0, false, "旧的"},
               {"commit after the next start", 15.0, true, ""},
               {"partial after the next start", 1.0, true, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualDictation d([](double) { return false; });
    {
      std::lock_guard lock(d.slot->mutex);
      auto& s = d.slot->state;
      s.voice_seen = true;
      s.voiced_samples = static_cast<uint64_t>(c.take_seconds * kRate);
      s.take_samples.assign(s.voiced_samples, 0.3f);
    }
    // Never expires by itself, so the decode hangs until cancel is called. With as_tuple the
    // cancelled wait returns an error code instead of throwing, and the decoder goes on to return
    // its text.
    auto released = std::make_shared<boost::asio::steady_timer>(d.io, boost::asio::steady_timer::time_point::max());
    LocalDecoder slow = [released](std::vector<float>, uint32_t, bool) -> boost::asio::awaitable<std::string> {
      co_await released->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return "旧的";
    };
    auto stop = std::make_shared<std::atomic<bool>>(false);
    LocalDecodingHandles h{d.slot, stop, [] { return false; }, slow, d.sink(), d.ticks(kLocalDecodeTick)};
    bool ended = false;
    boost::asio::co_spawn(d.io, local_decode_task(std::move(h)), [&](std::exception_ptr) { ended = true; });
    // Runs the task until it is suspended inside the decoder; the flag then proves that a decode
    // is under way before the dictation is stopped.
    d.io.poll();
    ASSERT_TRUE(d.slot->state.local_decode_in_flight);

    stop->store(true);  // the finish or a cancel
    d.stop_recording();
    if (c.next_started) {
      std::lock_guard lock(d.slot->mutex);
      auto& s = d.slot->state;
      // The record is replaced in place, so the late result finds the same slot with a different
      // dictation in it.
      s = RecordingState{};
      s.recording = true;
      s.local_decode_in_flight = true;  // the next dictation's own decode
    }
    released->cancel();
    // A stopped io_context returns from poll at once until it is restarted, which would leave the
    // released decode unfinished.
    d.io.restart();
    d.io.poll();
    EXPECT_TRUE(ended);
    EXPECT_EQ(committed(d), c.committed);
    EXPECT_TRUE(d.live.empty());
    if (c.next_started) {
      EXPECT_TRUE(d.slot->state.local_decode_in_flight) << "the next dictation's flag is its own";
    }
  }
}

// Replacing the flag sets the old one and stores a fresh, unset one in the slot, so a task still
// holding the first flag sees that it must end.
TEST(LocalDecoding, StartingAgainStopsTheFirstTask) {
  StopFlagSlot slot;
  auto first = replace_stop_flag(slot);
  auto second = replace_stop_flag(slot);
  EXPECT_TRUE(first->load());
  EXPECT_FALSE(second->load());
  EXPECT_EQ(slot.copy(), second);
}

}  // namespace
}  // namespace vl::engine
