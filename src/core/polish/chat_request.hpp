// The two chat dialects on the wire: the endpoint URL derived from the user's base URL, the
// headers, and the JSON body with the per-model switches (reasoning off, token-limit key),
// plus the form resent once after an HTTP 400. Pure functions; nothing is sent here.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/http.hpp"

namespace vl::polish {

// Bodies keep their members sorted by key (std::map), which is their order on the wire.
using ChatRequestBody = nlohmann::json;
using AnthropicRequestBody = nlohmann::json;

// "{base}/chat/completions" with trailing slashes and a "/responses" suffix dropped.
std::string chat_completions_url(std::string_view base_url);
// "{base}/messages" unless the base already ends so (trailing slashes dropped).
std::string anthropic_messages_url(std::string_view base_url);

// The OpenAI-compatible body for this model at this chat URL (the URL from
// chat_completions_url, not the raw base).
ChatRequestBody build_chat_request_body(std::string_view chat_url, std::string_view model,
                                        std::string_view system_prompt,
                                        std::string_view user_message, std::uint64_t max_tokens);
bool has_max_completion_tokens(const ChatRequestBody& body);
// True when a 400 to this body earns one resend (it carries a reasoning switch).
bool has_reasoning_switch(const ChatRequestBody& body);
// The body sent once more after an HTTP 400: reasoning switches removed, temperature 0.1
// unless the model takes "max_completion_tokens".
ChatRequestBody chat_request_resend_form(ChatRequestBody body);

// The Anthropic body; the limit is raised to 256 when smaller.
AnthropicRequestBody build_anthropic_request_body(std::string_view model,
                                                  std::string_view system_prompt,
                                                  std::string_view user_message,
                                                  std::uint64_t max_tokens);

// The streamed OpenAI-compatible POST: JSON and event-stream headers, "Authorization" only
// for a non-empty key. No time-out of its own: the client's applies.
HttpRequest apply_llm_auth_headers(std::string_view chat_url, std::string_view api_key,
                                   const ChatRequestBody& body);
// The streamed Anthropic POST: "anthropic-version" always, "x-api-key" only for a key.
HttpRequest anthropic_request(std::string_view messages_url, std::string_view api_key,
                              const AnthropicRequestBody& body);

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

}  // namespace vl::polish
