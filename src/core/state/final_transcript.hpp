// The final transcript of a stopped dictation on the route it ran on: an OpenAI-compatible
// upload of the whole recording (time-out growing with its length), a streaming session's
// final result (at most 1.2 s after the last frame, else the latest partial), or the local
// recogniser; a cloud route that fails or stays silent falls back to a local decode of the
// kept audio. Reports a fall-back through the engine's notice callback, and a cloud route
// that cannot be saved through its failure callback; never fails itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine/recording_state.hpp"
#include "audio/openai_asr/transcribe.hpp"
#include "audio/openai_asr/upload_audio.hpp"
#include "core/state/recognition_settings.hpp"

namespace vl::state {

struct EngineShared;

inline constexpr std::chrono::milliseconds kStreamingFinalWait{1200};
// The longest transcript a recogniser may hand on: hours of fast speech. A service that
// answers more is broken or hostile, and its text would go to the language model, into
// the history and into every snapshot after.
inline constexpr std::size_t kMaxTranscriptBytes = 128 * 1024;
// The reason given when a streaming service never sent its final result.
inline constexpr std::string_view kNoFinalResultReason = "服务端未返回最终识别结果";

// What a streaming session gave at the finish: its text (the final one, or the latest
// partial one when the final never came), whether the final came, and why the session
// failed when it did.
struct StreamingFinal {
  std::optional<std::string> text;
  bool complete = false;
  std::string failure;
};

// The services the routes use; the program's come from make_transcript_services, tests give
// fakes. Each awaitable runs its blocking part off the runtime's threads.
struct TranscriptServices {
  // The WAV file of the recording (gain, resampling, header). The recording is borrowed, not
  // copied: the gain works on it in place and marks it, and it stays with the caller.
  std::function<boost::asio::awaitable<std::string>(openai_asr::UploadAudio& audio, bool agc)> prepare_wav;
  // One upload; the request carries the time-out.
  std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(openai_asr::TranscribeRequest)>
      upload;
  // The streaming session's final text after its last frame, waiting at most `wait`;
  // closes the session's audio feed on every path.
  std::function<boost::asio::awaitable<StreamingFinal>(std::chrono::milliseconds wait)> streaming_final;
  // Closes the streaming session's audio feed without a last frame.
  std::function<void()> stop_streaming;
  // Opens a connection for the next streaming dictation.
  std::function<void()> prewarm_streaming;
  // A local decode of the samples at their own rate (gain first when `agc`); empty when no
  // recogniser is loaded.
  std::function<boost::asio::awaitable<std::string>(std::vector<float> samples, std::uint32_t rate, bool agc)>
      local_decode;
  // Sets the level meter back to its resting values.
  std::function<void()> reset_level_meter;
};

struct FinalTranscript {
  std::string text;  // possibly empty, not trimmed on the local route
  double duration_seconds = 0.2;
  // The batch route kept less audio than was recorded (its cap was reached): the end of
  // the recording was not recognised.
  bool cut_at_cap = false;
  // The cloud recognition broke off before its result (the reason; "" when it did not):
  // the text holds only what was recognised before. When nothing was, the failure callback
  // has reported the reason instead and the text is empty.
  std::string cut_short;
};

// The upload's time-out for a recording of that length: min(14, max(6.5, 0.45 d + 5.5)) s.
double upload_timeout_seconds(double duration_seconds);

// Stops the dictation's recording state and returns its final transcript. A transcript
// longer than kMaxTranscriptBytes is dropped, and the failure callback says why. A task on the
// runtime, awaited once per dictation by the finish.
boost::asio::awaitable<FinalTranscript> finalize_transcript(std::shared_ptr<EngineShared> engine,
                                                            TranscriptServices services);

// Empties the record's route flags, buffers (their storage released) and voice flags
// (live_text and the counters that local live decoding reads stay). Takes the record's lock.
// The finish and the cancel both end a dictation's record with it.
void reset_recording_state(RecordingSlot& slot);

}  // namespace vl::state
