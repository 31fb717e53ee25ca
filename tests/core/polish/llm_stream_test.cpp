// The streamed chat call against scripted servers: what is sent, what is gathered, what the
// observer sees, and the exact failure texts.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "core/polish/llm_stream.hpp"
#include "common/text.hpp"
#include "support/mock_http_server.hpp"

namespace vl::polish {
namespace {

using namespace std::chrono_literals;
using test::MockChunk;
using test::MockHttpServer;
using test::MockResponse;
using End = MockResponse::End;

// The 600 ms total limit is what ends the stall cases and the stream whose second chunk waits 2000
// ms. Scripts that should succeed with this client must keep the sum of their chunk delays below
// it; the longest here wait 120 ms.
LlmClients short_clients() {
  HttpClientConfig config{.connect_timeout = 1000ms, .total_timeout = 600ms,
                          .proxy = ProxyMode::direct};
  // Loopback counts as domestic, so only the direct member may be used.
  return {.proxied = nullptr, .direct = HttpClient::build(config)};
}

// Builds one complete OpenAI-style event: oa("A") gives data:
// {"choices":[{"delta":{"content":"A"}}]} and a blank line that ends the event. The serializer
// escapes line breaks in the content, so oa("\n好的") is still a single data line.
std::string oa(std::string_view content) {
  return "data: " + json_dump(Json{{"choices", {{{"delta", {{"content", content}}}}}}}) + "\n\n";
}
// The Anthropic counterpart of oa(). It writes no event: line, so the client has to recognise a
// text delta from the JSON alone.
std::string an(std::string_view text) {
  return "data: " +
         json_dump(Json{{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}) +
         "\n\n";
}
// Sends each string as its own chunk without delay. Chunk borders need not be event borders, which
// lets a case split an event, or even a character, in two.
MockResponse sse(std::vector<std::string> chunks, End end = End::complete) {
  std::vector<MockChunk> out;
  for (auto& c : chunks) out.push_back({std::move(c)});
  return MockResponse::sse(std::move(out), end);
}

// Works on its own copy and leaves the body alone, so a 400 can carry well-formed text events.
// That proves the text of a refused answer never reaches the observer.
MockResponse with_status(MockResponse r, int status) {
  r.status = status;
  return r;
}

// Keeps its own string because the observer is handed a string_view, which need not stay valid
// after the call returns.
struct Observed {
  std::string fragment;
  bool first;
  bool operator==(const Observed&) const = default;
};

TEST(LlmStream, ScriptedStreams) {
  // Opens the first stream with a delta that has a role but no content. It must not use up the
  // observer's first flag, which belongs to the first real text.
  const std::string role = R"(data: {"choices":[{"delta":{"role":"assistant"}}]})" "\r\n\r\n";
  struct Case {
    const char* name;
    LLMProvider provider;
    std::string model;
    bool pangu;
    // Answers are served in this order, one per request, so a case that expects a resend lists
    // two.
    std::vector<MockResponse> script;
    std::string text;               // on success
    // Fragments as the observer got them, before the final trimming. In the echoed-marker case
    // they are "\n好的" and "\n", while the text is "好的".
    std::vector<Observed> observed;  // on success
    // Empty selects the success checks. A value ending in "）" is taken as the whole message;
    // another value is a beginning that further detail must follow.
    std::string error_prefix;        // on failure
    size_t requests;
  };
  // The first case cuts 你 (E4 BD A0) after its second byte, so bytes have to be joined before they
  // are decoded. Its DATA: line in capitals, empty data line and error object add no text and do
  // not end the stream. In the second case substr(0, 30) stops just after the "c of "content" and
  // leaves no line end, so the B is dropped and the call still succeeds with "A".
  const Case cases[] = {
      {"split character, CRLF, comments, odd data lines, [DONE]", LLMProvider::deepseek,
       "deepseek-flash", false,
       {sse({": keep-alive\r\n\r\n", role,
             "data:{\"choices\":[{\"delta\":{\"content\":\"\xE4\xBD",
             "\xA0\xE5\xA5\xBD\"}}]}\r\n\r\nDATA: " + oa("X").substr(6) + "data:\n\n",
             R"(data: {"error":{"message":"overloaded"}})" "\n\n" + oa("!"),
             "data: [DONE]\n\n" + oa("after done")})},
       "你好!", {{"你好", true}, {"!", false}}, "", 1},
      {"no [DONE] and an unterminated last line", LLMProvider::deepseek, "deepseek-flash", false,
       {sse({oa("A"), oa("B").substr(0, 30)})}, "A", {{"A", true}}, "", 1},
      {"echoed markers dropped, answer trimmed", LLMProvider::deepseek, "deepseek-flash", false,
       {sse({oa("<raw_speech>"), oa("\n好的"), oa("</raw_speech>"), oa("\n")})}, "好的",
       {{"\n好的", true}, {"\n", false}}, "", 1},
      {"pangu spacing reaches the observer", LLMProvider::openai, "gpt-4.1-mini", true,
       {sse({oa("用"), oa("Excel"), oa("做表"), oa("，50"), oa("%"), oa("的人")})},
       "用 Excel 做表，50% 的人",
       {{"用", true}, {" Excel", false}, {" 做表", false}, {"，50", false}, {"%", false}, {" 的人", false}},
       "", 1},
      {"400 to a thinking body is resent once", LLMProvider::deepseek, "deepseek-flash", false,
       {with_status(sse({oa("never typed")}), 400), sse({oa("重发")})}, "重发", {{"重发", true}}, "", 2},
      {"second 400 is the status error", LLMProvider::deepseek, "deepseek-flash", false,
       {MockResponse::json(400, "{}"), MockResponse::json(400, "{}")}, "", {},
       "接口返回 HTTP 400（请核对当前服务商 API Key 与模型 ID deepseek-flash 是否匹配）", 2},
      {"401 is not resent", LLMProvider::deepseek, "deepseek-flash", false,
       {MockResponse::json(401, "{}")}, "", {},
       "接口返回 HTTP 401（请核对当前服务商 API Key 与模型 ID deepseek-flash 是否匹配）", 1},
      {"400 without switches is not resent", LLMProvider::dashscope, "qwen-flash", false,
       {MockResponse::json(400, "{}")}, "", {},
       "接口返回 HTTP 400（请核对当前服务商 API Key 与模型 ID qwen-flash 是否匹配）", 1},
      {"cut-off stream", LLMProvider::deepseek, "deepseek-flash", false,
       {sse({oa("半句")}, End::close_early)}, "", {}, "SSE 流中断：", 1},
      {"redirect is not followed", LLMProvider::deepseek, "deepseek-flash", false,
       {[] {
         // The header has to be added after the response is built, hence a lambda that is called
         // on the spot.
         auto r = MockResponse::text(307, "");
         // Following this address would lead away from the mock server and could not produce the
         // expected HTTP 307 text.
         r.headers.emplace_back("Location", "http://127.0.0.1:1/elsewhere");
         return r;
       }()},
       "", {}, "接口返回 HTTP 307（请核对当前服务商 API Key 与模型 ID deepseek-flash 是否匹配）", 1},
      {"closed before any event", LLMProvider::deepseek, "deepseek-flash", false,
       {sse({}, End::close_early)}, "", {}, "SSE 流中断：", 1},
      {"empty stream that ends properly", LLMProvider::deepseek, "deepseek-flash", false,
       {sse({})}, "", {}, "", 1},
      {"stall before the head", LLMProvider::deepseek, "deepseek-flash", false,
       {sse({}, End::stall)}, "", {}, "网络请求失败：", 1},
      {"time-out while streaming", LLMProvider::deepseek, "deepseek-flash", false,
       {MockResponse::sse({{oa("A")}, {oa("B"), 2000ms}})}, "", {}, "SSE 流中断：", 1},
      {"one endless line", LLMProvider::deepseek, "deepseek-flash", false,
       {MockResponse::sse({{oa("前")}, {"data: " + std::string(64 << 10, 'x'), 1ms}}, End::endless)}, "", {},
       "SSE 流中断：服务端发来的一行数据超过 1 MiB", 1},
      {"json document instead of a stream", LLMProvider::deepseek, "deepseek-flash", false,
       {MockResponse::json(200, R"({"choices":[{"message":{"content":"x"}}]})")}, "", {}, "", 1},
      {"anthropic: error event after text is success", LLMProvider::anthropic, "claude-haiku-5-5",
       false,
       {sse({R"(data: {"type":"message_start","message":{}})" "\n\n", an("你"),
             "event: ping\ndata: {\"type\":\"ping\"}\n\n", an("好"), "data: [DONE]\n\n",
             R"(data: {"type":"error","error":{"type":"overloaded_error"}})" "\n\n"})},
       "你好", {{"你", true}, {"好", false}}, "", 1},
      {"anthropic status", LLMProvider::anthropic, "claude-haiku-5-5", false,
       {MockResponse::json(400, "{}")}, "", {},
       "Anthropic 接口返回 HTTP 400（请核对 Claude API Key 与模型 ID claude-haiku-5-5）", 1},
      {"anthropic cut-off", LLMProvider::anthropic, "claude-haiku-5-5", false,
       {sse({an("半")}, End::close_early)}, "", {}, "Anthropic SSE 中断：", 1},
      {"anthropic: one endless line", LLMProvider::anthropic, "claude-haiku-5-5", false,
       {MockResponse::sse({{std::string(64 << 10, ' '), 1ms}}, End::endless)}, "", {},
       "Anthropic SSE 中断：服务端发来的一行数据超过 1 MiB", 1},
      {"anthropic stall", LLMProvider::anthropic, "claude-haiku-5-5", false,
       {sse({}, End::stall)}, "", {}, "Anthropic 请求失败：", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case keeps unused answers and request counts from leaking into the next
    // one.
    MockHttpServer server;
    for (const auto& r : c.script) server.enqueue(r);
    CompletionRequest request{.base_url = server.base_url() + "/v1/", .model = c.model,
                              .api_key = "sk-test", .system_prompt = "系统",
                              .user_message = "用户", .max_tokens = 120,
                              .provider = c.provider, .pangu_spacing = c.pangu};
    std::vector<Observed> seen;
    auto result = stream_llm_completion(request, short_clients(),
                                        [&](std::string_view f, bool first) {
                                          seen.push_back({std::string(f), first});
                                        });
    if (c.error_prefix.empty()) {
      // A failed ASSERT returns from the whole test body, so the remaining cases do not run. The
      // EXPECT checks let the loop go on.
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->text, c.text);
      EXPECT_EQ(seen, c.observed);
      // With no fragments seen, this demands a first-token time of 0. With fragments, both sides
      // are false and the time is left unchecked, since a fast loopback answer may well measure 0
      // ms.
      EXPECT_EQ(result->first_token_ms == 0 && seen.empty(), seen.empty());
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
      // Compares two truths: the message is exactly as long as the expected text if, and only if,
      // that text ends in "）". Status errors must therefore match in full, while "SSE 流中断：" alone
      // would fail for lack of a cause.
      EXPECT_EQ(result.error().size() == c.error_prefix.size(), c.error_prefix.ends_with("）"));
    }
    // Stopping first means the count compared below no longer moves.
    server.stop();
    EXPECT_EQ(server.request_count(), c.requests);
  }
}

// Three queued answers serve two calls: the first call uses up the 400 and the resend, the second
// gets the Anthropic stream. The recorded requests are then 0 and 1 for the first dialect and 2
// for the other.
TEST(LlmStream, WireOfBothDialectsAndTheResend) {
  MockHttpServer server;
  server.enqueue(MockResponse::json(400, "{}"));
  server.enqueue(sse({oa("ok")}));
  server.enqueue(sse({an("ok")}));
  // The base ends in a slash on purpose. The targets checked below show that it is joined without
  // doubling it.
  CompletionRequest request{.base_url = server.base_url() + "/v1/", .model = "deepseek-flash",
                            .api_key = "sk-1", .system_prompt = "S", .user_message = "U",
                            .max_tokens = 120};
  ASSERT_TRUE(stream_llm_completion(request, short_clients()));
  request.provider = LLMProvider::anthropic;
  request.model = "claude-haiku-5-5";
  ASSERT_TRUE(stream_llm_completion(request, short_clients()));

  auto seen = server.requests();
  // Must be fatal, because the checks below index three requests.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-1");
  EXPECT_EQ(seen[0].header("accept"), "text/event-stream");
  // Compared as raw text, so key order counts: keys are written alphabetically, in the messages
  // too, where content precedes role.
  EXPECT_EQ(seen[0].body,
            R"({"max_tokens":120,"messages":[{"content":"S","role":"system"},{"content":"U","role":"user"}],)"
            R"("model":"deepseek-flash","stream":true,"thinking":{"type":"disabled"}})");
  // The resend differs in one place: the thinking switch is gone and a temperature of 0.1 stands
  // in its stead.
  EXPECT_EQ(seen[1].body,
            R"({"max_tokens":120,"messages":[{"content":"S","role":"system"},{"content":"U","role":"user"}],)"
            R"("model":"deepseek-flash","stream":true,"temperature":0.1})");
  EXPECT_EQ(seen[2].target, "/v1/messages");
  EXPECT_EQ(seen[2].header("x-api-key"), "sk-1");
  EXPECT_EQ(seen[2].header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(seen[2].has_header("authorization"));
  // The request asked for 120, but this dialect sends at least 256 here. A change to that floor
  // also affects the benchmark test, which expects the same number.
  EXPECT_EQ(json_parse(seen[2].body)->at("max_tokens"), 256);
}

TEST(LlmStream, RefusedBeforeAnythingIsSent) {
  MockHttpServer server;
  struct Case {
    const char* name;
    std::string base;
    std::string key;
    LLMProvider provider;
    std::string error_prefix;
  };
  // The first three bases do not point at the mock server, so for them the error text is the
  // proof. The last two do, and there the zero request count shows that the key was refused before
  // sending. The NUL key needs the explicit length 4, since a plain literal would end at "sk".
  const Case cases[] = {
      {"empty base", "", "sk", LLMProvider::deepseek, "网络请求失败："},
      {"no scheme", "127.0.0.1:1/v1", "sk", LLMProvider::deepseek, "网络请求失败："},
      {"file scheme", "file:///tmp/127.0.0.1", "sk", LLMProvider::deepseek, "网络请求失败："},
      {"key with a line break", server.base_url(), "sk\r\nX-Evil: 1", LLMProvider::deepseek,
       "网络请求失败："},
      {"anthropic key with NUL", server.base_url(), std::string("sk\0x", 4), LLMProvider::anthropic,
       "Anthropic 请求失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompletionRequest request{.base_url = c.base, .model = "m", .api_key = c.key,
                              .max_tokens = 10, .provider = c.provider};
    auto result = stream_llm_completion(request, short_clients());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
  }
  // One server is shared by the loop, so this single count covers the cases together.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(LlmStream, FirstTokenTimeIsTakenAtTheFirstTextEvent) {
  MockHttpServer server;
  // The role event leaves at once and the text 120 ms later. A clock stopped at the first event of
  // any kind would read close to 0 and fail the check below.
  server.enqueue(MockResponse::sse(
      {{R"(data: {"choices":[{"delta":{"role":"assistant"}}]})" "\n\n"}, {oa("字"), 120ms}}));
  auto result = stream_llm_completion(
      {.base_url = server.base_url(), .model = "m", .max_tokens = 10}, short_clients());
  ASSERT_TRUE(result) << result.error();
  // Only a lower bound, because a busy machine can add any delay on top.
  EXPECT_GE(result->first_token_ms, 120u);
}

// The request's max_tokens is the server's business: an answer past it (a server counts
// tokens its own way) is read whole. Only an answer without end is cut, at the memory bound,
// and nothing past that reaches the observer (which types it).
TEST(LlmStream, OnlyTheMemoryBoundEndsALongAnswer) {
  MockHttpServer server;
  // 300 one-character events against a max_tokens of 20, fifteen times the requested length.
  std::vector<std::string> events(300, oa("啊"));
  events.push_back("data: [DONE]\n\n");
  server.enqueue(sse(events));
  auto whole = stream_llm_completion({.base_url = server.base_url(), .model = "m", .max_tokens = 20},
                                     short_clients());
  ASSERT_TRUE(whole) << whole.error();
  // Counts characters; in bytes the same answer is 900 long, three for each 啊.
  EXPECT_EQ(char_count(whole->text), 300u);

  // Each event holds 256 KiB of text, well under the 1 MiB line limit, so it is the answer limit
  // that trips. With the 16 MiB named in the message that takes about 64 events.
  server.enqueue(MockResponse::sse({{oa(std::string(256 << 10, 'x')), 1ms}}, End::endless));
  // The 600 ms client could time out before 16 MiB have arrived, and the test would then see the
  // wrong error.
  HttpClientConfig patient{.connect_timeout = 1000ms, .total_timeout = 20s, .proxy = ProxyMode::direct};
  std::size_t observed = 0;
  auto endless = stream_llm_completion({.base_url = server.base_url(), .model = "m", .max_tokens = 20},
                                       {.proxied = nullptr, .direct = HttpClient::build(patient)},
                                       [&](std::string_view f, bool) { observed += f.size(); });
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), "SSE 流中断：服务端发来的回答超过 16 MiB，已停止读取");
  EXPECT_LE(observed, kMaxAnswerBytes);
  // Together with the line above this pins the cut: the observer gets nothing beyond the bound,
  // yet falls short of it by less than one 256 KiB fragment.
  EXPECT_GT(observed, kMaxAnswerBytes - (256 << 10));
}

TEST(LlmStream, StopEndsTheStreamAndPolishFeedsTheSink) {
  MockHttpServer server;
  // The same script is queued twice, once for stream_polish and once for the stopped call.
  server.enqueue(MockResponse::sse({{oa("一")}, {oa("二"), 50ms}, {oa("三"), 50ms}}));
  server.enqueue(MockResponse::sse({{oa("一")}, {oa("二"), 50ms}, {oa("三"), 50ms}}));
  CompletionRequest request{.base_url = server.base_url(), .model = "m", .max_tokens = 10};

  std::vector<Observed> typed;
  auto polished = stream_polish(request, short_clients(), [&](std::string_view f, bool first) {
    typed.push_back({std::string(f), first});
  });
  ASSERT_TRUE(polished);
  EXPECT_EQ(polished->text, "一二三");
  EXPECT_EQ(typed, (std::vector<Observed>{{"一", true}, {"二", false}, {"三", false}}));

  std::stop_source stop;
  // The stop is requested from inside the observer, at the first fragment. The next chunk is 50 ms
  // away, so the stream is still open when the stop takes effect.
  auto stopped = stream_llm_completion(request, short_clients(),
                                       [&](std::string_view, bool) { stop.request_stop(); },
                                       stop.get_token());
  // A stopped call is an error even though "一" had already been received and passed on; the
  // partial text is not returned as a result.
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().starts_with("SSE 流中断：")) << stopped.error();
}

}  // namespace
}  // namespace vl::polish
