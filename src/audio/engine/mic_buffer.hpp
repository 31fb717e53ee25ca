// Per-buffer processing of the capture path, on the capture backend's own thread: keeps the
// pre-roll while no dictation records; while one records meters the buffer for the pill,
// gates it, appends it to the route's lists and, on a streaming route, boosts whispered
// speech (when asked), converts it to 16 kHz PCM and queues it for the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "audio/engine/recording_state.hpp"
#include "audio/volc_asr/volc_stream.hpp"

namespace vl::engine {

inline constexpr float kGate = 0.008f;
inline constexpr float kWhisperGate = 0.0024f;

// What the audio callback shares with the rest of the engine.
struct MicBufferContext {
  std::shared_ptr<RecordingSlot> recording;
  // The whisper-gain switch of the recognition settings, read once per recorded buffer
  // under the settings' own lock. Empty: off.
  std::function<bool()> whisper_gain_on;
  // Where a streaming dictation's audio goes (queue_volc_audio drops it while the feed is
  // closed). Null: nothing is streamed.
  std::shared_ptr<volc::VolcStreamContext> volc;
  // The rate of the stream that delivers the buffers; a buffer whose stream rate is not the
  // record's sample_rate is dropped rather than kept or streamed at the wrong speed. 0: the
  // record's rate is taken as it is.
  uint32_t stream_rate = 0;
  // The capture stream ended under a recording dictation (the sound server or the
  // microphone went away), with the backend's reason. Called once per stream, on the
  // backend's thread: it must not block nor touch the stream. Empty: only logged.
  std::function<void(const std::string& reason)> on_capture_lost;
};

// Samples of pre-roll kept at `rate`: max(1600, floor(0.22 × rate)).
std::size_t pre_roll_keep(uint32_t rate);
// RMS of a buffer: of every fourth sample (0, 4, 8, …) from 16 samples on, else of all.
float buffer_rms(std::span<const float> samples);
// The gate of the whisper-gain switch; a buffer is voiced when its RMS is strictly above it.
float gate_for(bool whisper_gain);
// The gain for a streamed buffer: 0.065 / rms clamped to [1, 4.5] when whisper gain is on and
// gate < rms and 0.0018 < rms < 0.045; otherwise 1 (no boost).
float whisper_gain_for(float rms, bool whisper_gain);
// `samples` × gain, each product above 0.65 in magnitude replaced by its tanh.
void apply_whisper_gain(std::span<float> samples, float gain);

// One mono buffer at the record's sample rate. Never fails towards the caller; takes the
// capture record's lock twice, never together with another lock. Audio thread.
void process_mic_buffer(const MicBufferContext& context, std::span<const float> samples);

}  // namespace vl::engine
