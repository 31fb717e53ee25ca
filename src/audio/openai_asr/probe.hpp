// The OpenAI-compatible probe's own part: a nearly silent 440 Hz tone uploaded through
// the transcription client with a client of its own, timed; and the texts the user sees.
// The state layer stores the key, resolves the fallback key, counts the lexicon and sets
// the banner around it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vl::openai_asr {

inline constexpr size_t kProbeToneSamples = 5600;  // 0.35 s at 16 kHz
inline constexpr double kProbeTimeoutSeconds = 8.5;
inline constexpr size_t kProbeLexiconCap = 40;

// sin(2π·440·i/16000)·18 truncated toward zero, 5600 samples.
std::vector<int16_t> synthesize_probe_tone();

// Uploads the tone to `base_url` with `model` exactly as given (the transcription client
// defaults them) and `api_key`; the elapsed milliseconds or the client's error text.
// Builds its own transcription client; the upload runs on `blocking_pool`.
boost::asio::awaitable<std::expected<uint64_t, std::string>> run_openai_probe_upload(
    boost::asio::any_io_executor blocking_pool, std::string base_url, std::string model, std::string api_key);

// "⚡ 云端语音连通成功：实测 {ms}ms"
std::string openai_probe_banner_text(uint64_t elapsed_ms);
// The result text; `model` as the user passed it, `lexicon_entries` capped at 40.
std::string openai_probe_success_text(std::string_view model, uint64_t elapsed_ms, size_t lexicon_entries);
// "✅ {label}（{model}）配置已保存" with "Groq Whisper" or "OpenAI 语音大模型".
std::string openai_config_saved_text(bool groq, std::string_view model);
// "已清空「{label}」API Key；接口与模型（{model}）已保存": the save that deleted the key.
std::string openai_config_key_cleared_text(bool groq, std::string_view model);

}  // namespace vl::openai_asr
