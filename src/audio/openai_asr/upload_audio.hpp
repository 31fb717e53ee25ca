// The WAV file an OpenAI-compatible batch dictation uploads: the recording, raised in
// loudness when the quiet-speech switch is on, converted to 16 kHz 16-bit PCM and wrapped
// in a 44-byte header. Blocking work: run it on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vl::openai_asr {

// Float samples at a rate to 16 kHz mono signed 16-bit PCM (the capture path's resampler).
using Pcm16Converter = std::function<std::vector<int16_t>(std::span<const float> samples, double rate)>;

// A recording on its way to an upload, borrowed from its owner: the samples at their own
// rate. `gain_applied` is set once the quiet-speech gain has worked on them in place, so a
// later local decode of the same samples does not raise them twice.
struct UploadAudio {
  std::span<float> samples;
  std::uint32_t rate = 16000;
  bool gain_applied = false;
};

// The gain first (in place, when asked), then the conversion and the header; no copy of the
// recording is made.
std::string prepare_upload_wav_blocking(UploadAudio& audio, bool quiet_speech_gain, const Pcm16Converter& to_pcm16);

}  // namespace vl::openai_asr
