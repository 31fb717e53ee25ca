// The program's own services of the finish: the recognition routes' clients, the polishing
// request on the shared language-model clients. Built per run from the state.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "audio/openai_asr/upload_audio.hpp"
#include "core/state/final_transcript.hpp"
#include "core/state/polish_step.hpp"

namespace vl::state {

class AppState;

// What the local recogniser and the resampler give the finish; empty members leave the
// local decode and the WAV conversion out (an empty upload body, no local fall-back).
struct RecogniserHooks {
  openai_asr::Pcm16Converter to_pcm16;
  // Decodes with the loaded local recogniser (gain first when asked); "" when none. Blocking.
  std::function<std::string(std::vector<float> samples, std::uint32_t rate, bool agc)> local_decode_blocking;
  std::function<void()> reset_level_meter;
};

// Upload, streaming final, pre-warm and the blocking jobs of the state's engine records.
TranscriptServices make_transcript_services(const std::shared_ptr<AppState>& state,
                                            boost::asio::any_io_executor blocking, RecogniserHooks hooks);

// stream_polish on the state's shared language-model clients.
PolishRequestFn make_polish_request(const std::shared_ptr<AppState>& state);

}  // namespace vl::state
