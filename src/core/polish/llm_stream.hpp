// One streamed chat call to the user's language model, in the OpenAI-compatible or the
// Anthropic dialect: client choice, the one resend after HTTP 400, event-stream reading,
// fragment clean-up and the time to the first fragment. Failures are the user-facing texts.
// Both calls block until the answer is complete: run them on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/http_clients.hpp"
#include "common/settings_enums.hpp"

namespace vl::polish {

// The most an answer may gather. Real answers are a few thousand characters at most; this
// only keeps a server that never ends its answer from filling the memory.
inline constexpr std::size_t kMaxAnswerBytes = 16u << 20;

struct CompletionRequest {
  std::string base_url;  // as configured; trimmed and completed per dialect
  std::string model;     // sent unchanged
  std::string api_key;   // empty: no credential header (local servers)
  std::string system_prompt;
  std::string user_message;
  std::uint64_t max_tokens = 0;
  LLMProvider provider = LLMProvider::deepseek;  // anthropic selects the Anthropic dialect
  bool pangu_spacing = true;                     // passed to clean_polish_delta
};

struct Completion {
  std::string text;                 // the gathered answer, trimmed
  std::uint64_t first_token_ms = 0;  // from just before the request to the first fragment
};

// Receives each appended fragment, in order, before the next chunk is read; `first` is true
// for the first one only. Called on the calling thread.
using FragmentObserver = std::function<void(std::string_view fragment, bool first)>;

// Sends the request on the client that is_domestic_endpoint picks and gathers the answer.
// A requested stop ends the call within about 100 ms wherever the transfer is, with the
// dialect's request or stream failure text. Never throws.
std::expected<Completion, std::string> stream_llm_completion(const CompletionRequest& request,
                                                             const LlmClients& clients,
                                                             const FragmentObserver& observer = {},
                                                             std::stop_token stop = {});

// The dictation's polishing call: stream_llm_completion whose fragments go to the
// live-typing sink (typing into the target, the sandbox preview, or nothing).
std::expected<Completion, std::string> stream_polish(const CompletionRequest& request,
                                                     const LlmClients& clients,
                                                     const FragmentObserver& live_typing_sink,
                                                     std::stop_token stop = {});

}  // namespace vl::polish
