/*
 * Performs one blocking, streamed chat call and returns the gathered answer or a user-facing error
 * text. run picks the dialect, URL, client and body, and exchange does the POST with callbacks
 * that hand the bytes to a StreamReader. The reader takes the payloads one by one, cleans each
 * text fragment, appends it and passes it to the observer. Afterwards run judges the outcome from
 * the head, the status, the reader's limits and the transport result, in that order. A
 * StreamReader serves a single exchange, so the resend gets a new one.
 */
#include "core/polish/llm_stream.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <optional>

#include "core/polish/chat_request.hpp"
#include "common/providers.hpp"
#include "core/polish/sse.hpp"
#include "common/text.hpp"

namespace vl::polish {

namespace {

using Clock = std::chrono::steady_clock;

// The failure texts of one dialect.
struct DialectTexts {
  const char* request_failed;
  const char* retry_failed;
  const char* http_status;
  const char* stream_broken;
};

// The texts follow the member order of DialectTexts. http_status takes the status and then the
// model, the others one detail text. They are formatted through fmt::runtime, which skips the
// compile-time check, so the placeholders must keep that number and order.
constexpr DialectTexts kOpenAiTexts{
    "网络请求失败：{}", "网络重试失败：{}",
    "接口返回 HTTP {}（请核对当前服务商 API Key 与模型 ID {} 是否匹配）", "SSE 流中断：{}"};
constexpr DialectTexts kAnthropicTexts{
    "Anthropic 请求失败：{}", "Anthropic 请求失败：{}",
    "Anthropic 接口返回 HTTP {}（请核对 Claude API Key 与模型 ID {}）", "Anthropic SSE 中断：{}"};

// The state of one call's reading of the event stream.
struct StreamReader {
  // Borrowed, like the observer: both belong to the caller of run and outlive the reader.
  const CompletionRequest& request;
  const FragmentObserver& observer;
  std::stop_token stop;
  Clock::time_point start;
  SseFragment (*fragment_of)(std::string_view);

  SseLineReader lines;
  std::string gathered;
  std::uint64_t first_token_ms = 0;
  bool first_pending = true;
  // Set at the end marker, so that run can tell a transfer the reader ended itself from one that
  // was broken off.
  bool done = false;
  bool too_long = false;  // the answer went past kMaxAnswerBytes

  // False ends the transfer (at "[DONE]" or when a stop is requested).
  bool on_chunk(std::string_view bytes) {
    if (stop.stop_requested()) return false;
    return lines.feed(bytes, [this](std::string_view payload) { return on_payload(payload); });
  }

  bool on_payload(std::string_view payload) {
    SseFragment fragment = fragment_of(payload);
    if (fragment.kind == FragmentKind::done) {
      done = true;
      return false;
    }
    if (fragment.kind != FragmentKind::text) return true;
    std::string cleaned = clean_polish_delta(fragment.text, gathered, request.pangu_spacing);
    // A fragment cleaned down to nothing does not count as the first one; the timing and the
    // observer wait for real text.
    if (cleaned.empty()) return true;
    // A server that never ends its answer must not fill the memory.
    if (gathered.size() + cleaned.size() > kMaxAnswerBytes) {
      too_long = true;
      return false;
    }
    // Has to grow before the next payload, whose clean-up is given the text gathered so far.
    gathered += cleaned;
    bool first = first_pending;
    if (first) {
      // start is taken once in run, so after a resend this time includes the refused first
      // attempt.
      first_token_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
      first_pending = false;
    }
    // The default observer is an empty std::function, which would throw when called.
    if (observer) observer(cleaned, first);
    return !stop.stop_requested();
  }
};

// What one POST came to: no head, a head with a status, or a stream read to its end.
struct Exchange {
  bool head_seen = false;
  long status = 0;
  std::expected<HttpResponse, HttpError> result;
};

Exchange exchange(const HttpClient& client, HttpRequest http, StreamReader* reader) {
  Exchange ex;
  // The callbacks refer to the local ex and to the reader, so they must not be used once this
  // function has returned. The status is stored before the verdict, which lets run report it even
  // when the transfer is refused here.
  http.on_head = [&ex, reader](long status) {
    ex.head_seen = true;
    ex.status = status;
    // An error answer is not read; a stop requested while waiting ends here too.
    return status >= 200 && status <= 299 && !reader->stop.stop_requested();
  };
  http.on_body = [reader](std::string_view bytes) { return reader->on_chunk(bytes); };
  http.stop = reader->stop;
  ex.result = client.perform(http);
  return ex;
}

std::string describe(const HttpError& error) {
  std::string said = http_error_text(error, "stream_llm_completion");
  return said.empty() ? std::string("未知错误") : said;
}

std::expected<Completion, std::string> run(const CompletionRequest& request,
                                           const LlmClients& clients,
                                           const FragmentObserver& observer,
                                           std::stop_token stop) {
  // Either the provider setting or the address is enough, so an Anthropic endpoint configured
  // under another provider still gets the matching URL, headers and parser.
  const bool anthropic =
      request.provider == LLMProvider::anthropic || is_anthropic_endpoint(request.base_url);
  const DialectTexts& texts = anthropic ? kAnthropicTexts : kOpenAiTexts;
  const auto start = Clock::now();
  auto fragment_of = anthropic ? &anthropic_fragment : &openai_fragment;
  // An optional because the reference members rule out assignment; emplace can still rebuild the
  // reader with empty state for the resend.
  std::optional<StreamReader> reader;
  reader.emplace(request, observer, stop, start, fragment_of);

  const std::string url = anthropic ? anthropic_messages_url(request.base_url)
                                    : chat_completions_url(request.base_url);
  const auto& client = clients.pick(is_domestic_endpoint(request.base_url));
  if (auto usable = check_request_url(url); !usable)
    return std::unexpected(fmt::format(fmt::runtime(texts.request_failed), usable.error()));
  if (!client) return std::unexpected(fmt::format(fmt::runtime(texts.request_failed), "HTTP 客户端不可用"));

  // Outlives the branch because the resend form is made from it. In the Anthropic dialect it stays
  // null and is not looked at again.
  ChatRequestBody body;
  HttpRequest http;
  if (anthropic) {
    http = anthropic_request(url, request.api_key,
                             build_anthropic_request_body(request.model, request.system_prompt,
                                                          request.user_message, request.max_tokens));
  } else {
    body = build_chat_request_body(url, request.model, request.system_prompt,
                                   request.user_message, request.max_tokens);
    http = apply_llm_auth_headers(url, request.api_key, body);
  }

  Exchange ex = exchange(*client, http, &*reader);
  const char* transport_text = texts.request_failed;
  // At most one resend: a second 400 falls through to the http_status text. The body of the
  // refused answer is not read, so the observer has received nothing yet and sees no text twice.
  if (!anthropic && ex.head_seen && ex.status == 400 && has_reasoning_switch(body)) {
    // Some servers refuse the reasoning switches; they get one plain try.
    reader.emplace(request, observer, stop, start, fragment_of);
    ex = exchange(*client, apply_llm_auth_headers(url, request.api_key,
                                                  chat_request_resend_form(std::move(body))),
                  &*reader);
    transport_text = texts.retry_failed;
  }

  // The order of these checks matters. A refused head and an over-long answer both end the
  // transfer from a callback, so they are tested before the transport error, which would only say
  // that the transfer was cut off.
  if (!ex.head_seen) {
    if (ex.result) return std::unexpected(fmt::format(fmt::runtime(transport_text), "无响应"));
    return std::unexpected(fmt::format(fmt::runtime(transport_text), describe(ex.result.error())));
  }
  if (ex.status < 200 || ex.status > 299)
    return std::unexpected(fmt::format(fmt::runtime(texts.http_status), ex.status, request.model));
  if (reader->too_long) {
    spdlog::warn("stream_llm_completion: the answer went past {} bytes", kMaxAnswerBytes);
    // The limit is 16 << 20 bytes, so shifting it back by 20 puts 16 in the text.
    return std::unexpected(fmt::format(fmt::runtime(texts.stream_broken),
                                       fmt::format("服务端发来的回答超过 {} MiB，已停止读取", kMaxAnswerBytes >> 20)));
  }
  if (reader->lines.line_too_long()) {
    spdlog::warn("stream_llm_completion: a line of the stream went past {} bytes", kMaxSseLineBytes);
    return std::unexpected(fmt::format(fmt::runtime(texts.stream_broken),
                                       fmt::format("服务端发来的一行数据超过 {} MiB，无法解析", kMaxSseLineBytes >> 20)));
  }
  // Stopping at the end marker comes back as a cancelled transfer, which counts as success only
  // with done set. A requested stop leaves done false and fails here, as does any other transport
  // error. The gathered text is then not returned, although the observer has already received its
  // fragments.
  if (!ex.result && !(reader->done && ex.result.error().kind == HttpError::Kind::cancelled)) {
    spdlog::warn("stream_llm_completion: stream ended early");
    return std::unexpected(fmt::format(fmt::runtime(texts.stream_broken), describe(ex.result.error())));
  }
  // An answer without text is still a success, with an empty string and first_token_ms at 0.
  return Completion{trim(reader->gathered), reader->first_token_ms};
}

}  // namespace

std::expected<Completion, std::string> stream_llm_completion(const CompletionRequest& request,
                                                             const LlmClients& clients,
                                                             const FragmentObserver& observer,
                                                             std::stop_token stop) {
  return run(request, clients, observer, std::move(stop));
}

// Takes the same path as stream_llm_completion, but the sink has no default, so a caller must say
// where the fragments go; an empty one is accepted.
std::expected<Completion, std::string> stream_polish(const CompletionRequest& request,
                                                     const LlmClients& clients,
                                                     const FragmentObserver& live_typing_sink,
                                                     std::stop_token stop) {
  return run(request, clients, live_typing_sink, std::move(stop));
}

}  // namespace vl::polish
