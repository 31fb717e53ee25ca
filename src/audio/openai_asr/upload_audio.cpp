/*
 * Turns a borrowed recording into upload bytes; any gain stays in the caller's samples.
 */
#include "audio/openai_asr/upload_audio.hpp"

#include "audio/dsp/gain.hpp"
#include "audio/openai_asr/wav.hpp"

namespace vl::openai_asr {

std::string prepare_upload_wav_blocking(UploadAudio& audio, bool quiet_speech_gain, const Pcm16Converter& to_pcm16) {
  if (quiet_speech_gain && !audio.gain_applied) {
    dsp::normalize_gain_in_place(audio.samples);
    audio.gain_applied = true;
  }
  // Without a converter the PCM is empty, and the result is a bare header.
  std::vector<int16_t> pcm =
      to_pcm16 ? to_pcm16(audio.samples, static_cast<double>(audio.rate)) : std::vector<int16_t>{};
  return encode_wav_pcm16(pcm);
}

}  // namespace vl::openai_asr
