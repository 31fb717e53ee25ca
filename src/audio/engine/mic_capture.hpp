// The microphone thread's stream hooks on a real capture backend: a wake opens the default
// microphone in its own format, its buffers go through the data callbacks to the per-buffer
// processing, and the stream closes once no dictation records and 15 s have passed since the
// last use recorded in the capture record.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "audio/engine/mic_buffer.hpp"
#include "audio/engine/mic_thread.hpp"
#include "platform/audio_capture.hpp"

namespace vl::engine {

using MicClock = std::function<RecordingState::Clock::time_point()>;

// Hooks for mic_capture_loop. `context.recording` must be set. `now` (default: the steady
// clock) is the time the idle rule compares with last_mic_use_at; tests pass a virtual one.
// Opening: the default microphone's format; a rate other than the record's sample_rate is
// stored there and empties the pre-roll; a stream that cannot be opened leaves none (the
// start of a dictation reports the missing microphone). Closing empties the pre-roll.
MicStreamHooks make_mic_stream_hooks(std::shared_ptr<platform::AudioCapture> capture, MicBufferContext context,
                                     MicClock now = {});

// The idle rule: not recording and now − last_mic_use_at ≥ idle_close (a future instant
// counts as not elapsed). Caller holds the record's lock.
bool mic_idle_expired(const RecordingState& state, RecordingState::Clock::time_point now,
                      std::chrono::milliseconds idle_close);

}  // namespace vl::engine
