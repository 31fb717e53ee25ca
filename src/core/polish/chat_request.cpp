/*
 * Turns a configured base URL, a model name and two prompts into a ready HttpRequest for either
 * chat dialect. The caller derives the endpoint URL, builds the body and then joins both with the
 * headers. The OpenAI-compatible body depends on the URL as well as on the model, so the URL has
 * to come first. The keys present in that body later decide whether it can be resent and what the
 * resend form may carry.
 */
#include "core/polish/chat_request.hpp"

#include "common/json.hpp"
#include "common/providers.hpp"
#include "common/text.hpp"

namespace vl::polish {

namespace {

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}


bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string chat_completions_url(std::string_view base_url) {
  std::string url = strip_trailing_slashes(trim(base_url));
  constexpr std::string_view kResponses = "/responses";
  constexpr std::string_view kChat = "/chat/completions";
  // A base ending in "/v1/responses/" loses the slash, then the suffix, and comes out ending in
  // "/v1/chat/completions". The comparison is strict, so a base that is nothing but the suffix is
  // left alone.
  if (url.size() > kResponses.size() && url.ends_with(kResponses))
    url.resize(url.size() - kResponses.size());
  if (url.size() > kChat.size() && url.ends_with(kChat)) return url;
  return url + std::string(kChat);
}

std::string anthropic_messages_url(std::string_view base_url) {
  std::string url = strip_trailing_slashes(trim(base_url));
  constexpr std::string_view kMessages = "/messages";
  if (url.size() > kMessages.size() && url.ends_with(kMessages)) return url;
  return url + std::string(kMessages);
}

ChatRequestBody build_chat_request_body(std::string_view chat_url, std::string_view model,
                                        std::string_view system_prompt,
                                        std::string_view user_message, std::uint64_t max_tokens) {
  const std::string m = lower(model);
  const std::string u = lower(chat_url);
  // Joined so that a provider name is found in either the model or the URL. The lowered copies
  // serve matching only; the body carries the model name as given.
  const std::string t = m + " " + u;

  ChatRequestBody body = ChatRequestBody::object();
  body["model"] = std::string(model);
  body["stream"] = true;
  body["messages"] = ChatRequestBody::array({
      {{"role", "system"}, {"content", std::string(system_prompt)}},
      {{"role", "user"}, {"content", std::string(user_message)}},
  });

  const bool gpt5 = m.starts_with("gpt-5");
  // These models take the limit under another key and return before a temperature is set.
  // has_max_completion_tokens later recognises them by that key alone.
  if (gpt5 || m.starts_with("o1") || m.starts_with("o3") || m.starts_with("o4")) {
    body["max_completion_tokens"] = max_tokens;
    if (gpt5) body["reasoning_effort"] = "minimal";
    return body;
  }
  body["max_tokens"] = max_tokens;
  // Returns without a temperature too; chat_request_resend_form adds it when it takes "thinking"
  // out.
  if (contains(t, "deepseek") || contains(t, kArkApiDomain) || contains(t, "doubao") ||
      m.starts_with("ep-")) {
    body["thinking"] = {{"type", "disabled"}};
    return body;
  }
  // "gemini-2.5-flash" gets "none" and a "gemini-3" name "minimal", while "gemini-2.5-pro" gets no
  // switch, so has_reasoning_switch is false for it. Unlike the branches above, this one goes on
  // to the temperature.
  if (contains(u, kGeminiApiHost) || m.starts_with("gemini-")) {
    if (contains(m, "2.5-flash"))
      body["reasoning_effort"] = "none";
    else if (m.starts_with("gemini-3") || m.starts_with("gemini-4"))
      body["reasoning_effort"] = "minimal";
  }
  body["temperature"] = 0.1;
  return body;
}

bool has_max_completion_tokens(const ChatRequestBody& body) {
  return body.is_object() && body.contains("max_completion_tokens");
}

bool has_reasoning_switch(const ChatRequestBody& body) {
  return body.is_object() && (body.contains("thinking") || body.contains("reasoning_effort"));
}

ChatRequestBody chat_request_resend_form(ChatRequestBody body) {
  // The body must be a JSON object, since erasing by key throws on other types. Erasing an absent
  // key does nothing, so both switches can be removed without a test.
  body.erase("thinking");
  body.erase("reasoning_effort");
  if (!has_max_completion_tokens(body)) body["temperature"] = 0.1;
  return body;
}

AnthropicRequestBody build_anthropic_request_body(std::string_view model,
                                                  std::string_view system_prompt,
                                                  std::string_view user_message,
                                                  std::uint64_t max_tokens) {
  AnthropicRequestBody body = AnthropicRequestBody::object();
  body["max_tokens"] = std::max<std::uint64_t>(max_tokens, 256);
  // array() keeps the outer list a JSON array even though it holds a single message; the inner
  // pairs become an object.
  body["messages"] = AnthropicRequestBody::array(
      {{{"role", "user"}, {"content", std::string(user_message)}}});
  body["model"] = std::string(model);
  body["stream"] = true;
  body["system"] = std::string(system_prompt);
  body["temperature"] = 0.1;
  return body;
}

HttpRequest apply_llm_auth_headers(std::string_view chat_url, std::string_view api_key,
                                   const ChatRequestBody& body) {
  HttpRequest request{.method = "POST", .url = std::string(chat_url)};
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  if (!api_key.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(api_key));
  request.body = json_dump(body);
  return request;
}

HttpRequest anthropic_request(std::string_view messages_url, std::string_view api_key,
                              const AnthropicRequestBody& body) {
  HttpRequest request{.method = "POST", .url = std::string(messages_url)};
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "text/event-stream"},
                     {"anthropic-version", std::string(kAnthropicVersion)}};
  if (!api_key.empty()) request.headers.emplace_back("x-api-key", std::string(api_key));
  request.body = json_dump(body);
  return request;
}

}  // namespace vl::polish
