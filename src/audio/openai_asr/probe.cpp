/*
 * Tests a transcription set-up by sending a short, quiet tone down the same path as a real
 * dictation and reporting how long the answer took. The tone is built in memory, wrapped as WAV
 * and passed to transcribe_openai. The text functions only format values handed to them.
 */
#include "audio/openai_asr/probe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/openai_asr/transcribe.hpp"
#include "audio/openai_asr/wav.hpp"
#include "common/http_clients.hpp"

namespace vl::openai_asr {

std::vector<int16_t> synthesize_probe_tone() {
  std::vector<int16_t> tone(kProbeToneSamples);
  for (size_t i = 0; i < tone.size(); ++i) {
    // The 5600 samples hold exactly 154 periods (440 × 0.35 s). The peak of 18 out of 32768 lies
    // about 65 dB below full scale; sample 1 is 3.09 and is stored as 3.
    double value = std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0) * 18.0;
    tone[i] = static_cast<int16_t>(std::clamp(value, -32768.0, 32767.0));  // truncates toward zero
  }
  return tone;
}

boost::asio::awaitable<std::expected<uint64_t, std::string>> run_openai_probe_upload(
    boost::asio::any_io_executor blocking_pool, std::string base_url, std::string model, std::string api_key) {
  TranscribeRequest request;
  request.wav = encode_wav_pcm16(synthesize_probe_tone());
  request.base_url = std::move(base_url);
  request.model = std::move(model);
  request.api_key = std::move(api_key);
  // Above the 4 s floor the transcription applies, so the limit stays at 8500 ms.
  request.timeout_seconds = kProbeTimeoutSeconds;
  auto result = co_await transcribe_openai(blocking_pool, vl::build_transcription_client(), std::move(request));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return result->elapsed_ms;  // whatever the service heard in the tone is of no interest
}

std::string openai_probe_banner_text(uint64_t elapsed_ms) {
  return fmt::format("⚡ 云端语音连通成功：实测 {}ms", elapsed_ms);
}

// A lexicon of 120 entries is shown as Top-40, one of 12 as Top-12.
std::string openai_probe_success_text(std::string_view model, uint64_t elapsed_ms, size_t lexicon_entries) {
  return fmt::format("⚡ 实测通过（{}）：音频上传+转写 {}ms · 将注入 Top-{} 词库提示", model, elapsed_ms,
                     std::min(lexicon_entries, kProbeLexiconCap));
}

namespace {
std::string_view openai_service_label(bool groq) { return groq ? "Groq Whisper" : "OpenAI 语音大模型"; }
}  // namespace

std::string openai_config_saved_text(bool groq, std::string_view model) {
  return fmt::format("✅ {}（{}）配置已保存", openai_service_label(groq), model);
}

std::string openai_config_key_cleared_text(bool groq, std::string_view model) {
  return fmt::format("已清空「{}」API Key；接口与模型（{}）已保存", openai_service_label(groq), model);
}

}  // namespace vl::openai_asr
