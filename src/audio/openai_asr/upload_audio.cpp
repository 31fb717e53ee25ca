#include "audio/openai_asr/upload_audio.hpp"

#include "audio/dsp/gain.hpp"
#include "audio/openai_asr/wav.hpp"

namespace vl::openai_asr {

std::string prepare_upload_wav_blocking(std::vector<float> samples, std::uint32_t rate, bool quiet_speech_gain,
                                        const Pcm16Converter& to_pcm16) {
  if (quiet_speech_gain) samples = dsp::normalize_gain(samples);
  std::vector<int16_t> pcm = to_pcm16 ? to_pcm16(samples, static_cast<double>(rate)) : std::vector<int16_t>{};
  std::vector<float>().swap(samples);
  return encode_wav_pcm16(pcm);
}

}  // namespace vl::openai_asr
