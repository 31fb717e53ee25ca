// OpenAI-compatible transcription: one multipart POST of a WAV recording (plus model,
// language and a prompt of the user's lexicon terms) to an OpenAI, Groq or local endpoint.
// Reads no shared state: everything comes in the arguments. Failures are the user's texts.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/http.hpp"

namespace vl::openai_asr {

inline constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultModel = "gpt-4o-mini-transcribe";
inline constexpr const char* kNoKeyText = "未配置 OpenAI / Groq 语音 API Key";

struct TranscribeRequest {
  std::string wav;  // a complete WAV file; moved into the request body
  std::string base_url;
  std::string model;
  std::string api_key;
  std::vector<std::string> hot_words;  // most important first
  std::optional<std::string> speech_locale;
  double timeout_seconds = 4.0;  // raised to at least 4 s
  std::stop_token stop;          // a stop ends the upload within about 100 ms
};

struct Transcription {
  std::string text;         // trimmed; may be empty
  uint64_t elapsed_ms = 0;  // from sending to the response head
};

// The language code of a speech locale ("zh-CN" → "zh"), none for blank or "auto".
std::optional<std::string> openai_language_code(std::optional<std::string_view> locale);
// The transcription URL for a base URL as the user wrote it (trimmed, defaulted,
// trailing slashes removed, "/audio/transcriptions" or "/v1/audio/transcriptions" added).
std::string openai_transcription_url(std::string_view base_url);
// The prompt of lexicon terms: 2..32 characters each, no repeats (Unicode lower-case),
// no CJK terms for English, at most 380 characters joined with ", ".
std::string build_openai_prompt(std::span<const std::string> hot_words, bool english);

// Performs the upload on the calling thread (blocks; the blocking pool's job).
std::expected<Transcription, std::string> transcribe_openai_blocking(const vl::HttpClient& client,
                                                                     TranscribeRequest request);
// The same as a task: runs the upload on `blocking_pool` and resumes the caller after it.
boost::asio::awaitable<std::expected<Transcription, std::string>> transcribe_openai(
    boost::asio::any_io_executor blocking_pool, std::shared_ptr<vl::HttpClient> client, TranscribeRequest request);

}  // namespace vl::openai_asr
