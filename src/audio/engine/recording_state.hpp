// The capture record of the dictation engine: audio kept before and during a dictation,
// the texts live recognition produces, the gate's counters and the route flags.
// One record per application state, behind its own mutex (RecordingSlot), held only to
// copy, append or swap; never while emitting, sleeping or doing network or file work.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vl {

struct RecordingState {
  using Clock = std::chrono::steady_clock;

  std::vector<float> pre_roll;          // mono samples while no dictation records
  std::vector<float> take_samples;      // the current dictation at the device rate
  std::vector<float> fallback_samples;  // whole dictation copy (streaming and batch routes)
  std::string local_text;               // committed text of local live decoding
  std::string live_text;                // latest live transcript
  // Why the cloud recognition ended before its result when no local recogniser could take
  // the rest over (user-facing text); "" while it has not.
  std::string recognition_lost;
  std::vector<std::string> upload_hot_words;
  std::string upload_language = "auto";
  Clock::time_point started_at = Clock::now();
  Clock::time_point last_mic_use_at = started_at;
  uint64_t fallback_cap = 48000ull * 90;  // samples
  uint64_t local_submitted_samples = 0;
  uint64_t local_applied_samples = 0;
  uint64_t voiced_samples = 0;
  uint64_t quiet_samples = 0;
  uint32_t sample_rate = 48000;  // Hz
  // The dictation number the record was last started for; its texts belong to that one.
  uint64_t dictation = 0;
  bool recording = false;
  bool streaming = false;
  bool batch_upload = false;
  bool voice_seen = false;
  bool fallback_voice_seen = false;
  bool live_text_definite = false;
  bool local_decode_in_flight = false;
  // The streaming session of this dictation was opened (a start stopped between the record
  // and the session leaves none; the session record then still holds an earlier text).
  bool session_open = false;
  // On a streaming route: the feed takes each new buffer as it comes. Before, the buffers stay
  // in the record only, and what the record holds goes out as the feed's lead-in when it opens
  // (the recording starts before the connection's set-up, which may take its time).
  bool stream_fed = false;
};

// The record with its lock, shared by reference counting between the engine's threads.
struct RecordingSlot {
  std::mutex mutex;
  RecordingState state;
};

// A streamed partial result arriving in the record: while recording on a streaming route,
// stores the definite flag and, when the text is new or definite, the text. True when the
// live-text callback should be told. Caller holds the slot's mutex.
inline bool record_streamed_partial(RecordingState& state, std::string_view text, bool definite) {
  if (!state.recording || !state.streaming) return false;
  state.live_text_definite = definite;
  if (!definite && state.live_text == text) return false;
  state.live_text.assign(text);
  return true;
}

}  // namespace vl
