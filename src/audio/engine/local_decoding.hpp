// Local live decoding: the local recogniser has no streaming mode, so while the user speaks a
// task wakes every 58 ms and either re-decodes the current segment from its start (a partial
// result), closes the segment at a pause or a length limit and decodes it once more (a
// committed result), re-sends the live text at a short pause, or does nothing. The decisions
// and their application are plain functions over RecordingState (slot lock held by the
// caller); the task wires them to a tick source, a decoder and the live-text callback, so
// tests run it on a virtual clock with a fake recogniser.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/engine/recording_state.hpp"
#include "common/guarded.hpp"

namespace vl::engine {

inline constexpr std::chrono::milliseconds kLocalDecodeTick{58};

// What one cycle decided, made under the recording lock and carried out after it.
struct LocalCycle {
  enum class Kind { nothing, resend, commit, partial } kind = Kind::nothing;
  std::string text;             // resend: the live text; partial: the committed text when started
  std::vector<float> samples;   // commit and partial: a copy of the whole take
  uint32_t sample_rate = 0;
  bool comma = false;           // commit: a pause of at least 0.72 s closed the segment
  uint64_t voiced_samples = 0;  // partial: the voiced count when started
  // The start of the dictation it was decided for: a result is applied only to that one.
  RecordingState::Clock::time_point dictation_started{};
};

// Steps of one cycle over the record (lock held, recording true): commit at a pause or a
// length limit, re-send at a short pause, start a partial decode, or nothing.
LocalCycle decide_local_cycle(RecordingState& state);

// A commit's text arrives (lock held): appends it (with "，" after a long pause when it does
// not end in punctuation) and returns the live text to send as definite, or nullopt.
std::optional<std::string> apply_local_commit(RecordingState& state, std::string_view text, bool comma);

// A partial text arrives (lock held): applied only when the committed text is unchanged since
// the decode started; returns the new live text to send as a partial update, or nullopt.
std::optional<std::string> apply_local_partial(RecordingState& state, std::string_view text,
                                               const std::string& committed_when_started, uint64_t voiced_when_started);

using LiveTextSink = std::function<void(const std::string& text, bool definite)>;
// A local decode of a copy of samples on the blocking pool: the trimmed text, "" for nothing
// (also when no recogniser is loaded or the job failed). `whisper_gain`: normalise first.
using LocalDecoder =
    std::function<boost::asio::awaitable<std::string>(std::vector<float> samples, uint32_t rate, bool whisper_gain)>;
// Completes at the next tick of the task's schedule.
using TickSource = std::function<boost::asio::awaitable<void>()>;

struct LocalDecodingHandles {
  std::shared_ptr<RecordingSlot> recording;
  std::shared_ptr<std::atomic<bool>> stop;  // the task ends when it is raised
  std::function<bool()> whisper_gain;       // reads the recognition settings under their lock
  LocalDecoder decode;
  LiveTextSink live_text;  // calls the live-text callback through its slot
  TickSource next_tick;
};

// The decoding loop; ends at a raised stop flag or when recording is found false. A decode
// still running then is awaited and applied (the finish reads it), unless a newer dictation
// has started in the record meanwhile: that result is dropped.
boost::asio::awaitable<void> local_decode_task(LocalDecodingHandles handles);

// A tick source on `executor`: the first tick at once, then every `period`; missed ticks are
// not skipped, so a slow cycle is followed by back-to-back ones until the schedule catches up.
TickSource periodic_ticks(boost::asio::any_io_executor executor, std::chrono::milliseconds period);

using StopFlagSlot = Guarded<std::shared_ptr<std::atomic<bool>>>;

// Puts a fresh stop flag in `slot` (raising the one it replaces, which ends that task) and
// returns it; the caller spawns local_decode_task with it.
std::shared_ptr<std::atomic<bool>> replace_stop_flag(StopFlagSlot& slot);

}  // namespace vl::engine
