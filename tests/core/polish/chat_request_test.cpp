/*
 * Pins what is sent to a language model service, from the configured base address to the finished
 * request. The address is turned into an endpoint URL and classified, the model name shapes the
 * JSON body, and the API key decides the headers. Chat completions and Anthropic messages are two
 * dialects with their own URL, body and header functions. Bodies are compared as exact text, so a
 * renamed, added or missing field fails a row.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "core/polish/chat_request.hpp"
#include "common/providers.hpp"

namespace vl::polish {
namespace {

// Each base goes through both URL builders, whichever dialect it seems to belong to, so the rows
// also show what a builder does with the other one's address.
TEST(ChatRequest, EndpointUrls) {
  struct Case {
    const char* name;
    std::string base;
    std::string chat;
    std::string messages;
  };
  const Case cases[] = {
      {"trailing slash", "https://h/v1/", "https://h/v1/chat/completions", "https://h/v1/messages"},
      {"already chat, slashes", "https://h/v1/chat/completions//", "https://h/v1/chat/completions",
       "https://h/v1/chat/completions/messages"},
      {"responses", "https://h/v1/responses", "https://h/v1/chat/completions",
       "https://h/v1/responses/messages"},
      {"responses slash", " https://h/v1/responses/ ", "https://h/v1/chat/completions",
       "https://h/v1/responses/messages"},
      {"upper-case suffix", "https://h/v1/CHAT/COMPLETIONS",
       "https://h/v1/CHAT/COMPLETIONS/chat/completions", "https://h/v1/CHAT/COMPLETIONS/messages"},
      {"messages slash", "https://h/v1/messages/", "https://h/v1/messages/chat/completions",
       "https://h/v1/messages"},
      {"empty", "  ", "/chat/completions", "/messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chat_completions_url(c.base), c.chat);
    EXPECT_EQ(anthropic_messages_url(c.base), c.messages);
  }
}

TEST(ChatRequest, EndpointClassifiers) {
  struct Case {
    const char* name;
    std::string base;
    bool anthropic, domestic, local;
  };
  // The host is compared without regard to case. An address also counts as Anthropic when it ends
  // in /messages, but here a trailing slash is not trimmed, so "/messages/" does not count. Both
  // local addresses are expected to be domestic too.
  const Case cases[] = {
      {"deepseek", "https://api.deepseek.com/v1", false, true, false},
      {"ark", "https://ark.cn-beijing.volces.com/api/v3", false, true, false},
      {"openai", "https://api.openai.com/v1", false, false, false},
      {"anthropic", "https://API.Anthropic.com/v1", true, false, false},
      {"proxy ending in messages", "https://gw.example/x/messages", true, false, false},
      {"messages with slash", "https://gw.example/x/messages/", false, false, false},
      {"loopback", "http://127.0.0.1:11434/v1/", false, true, true},
      {"localhost", "http://LOCALHOST:8080", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_anthropic_endpoint(c.base), c.anthropic);
    EXPECT_EQ(is_domestic_endpoint(c.base), c.domestic);
    EXPECT_EQ(is_local_endpoint(c.base), c.local);
  }
}

TEST(ChatRequest, GoldenBodiesPerModelFamily) {
  // Keys appear in alphabetical order, content before role and max_tokens before messages, so the
  // expected texts below must be written in that order as well.
  const std::string msgs = R"("messages":[{"content":"系统","role":"system"},{"content":"用户","role":"user"}])";
  struct Case {
    const char* name;
    std::string base;
    std::string model;
    std::string body;    // the exact wire text
    std::string resend;  // after an HTTP 400; empty when no resend is made
  };
  // The model name picks the fields, and one host can serve several outcomes: at the same address
  // gemini-2.5-flash gets effort "none", gemini-3.8-flash gets "minimal" and gemma-3 gets no
  // switch. An "o" needs a digit after it to count as that family, so o3-mini uses
  // max_completion_tokens while "opus" and "o" use max_tokens. GPT-5-MINI is recognised in upper
  // case, yet its name is sent as typed.
  const Case cases[] = {
      {"deepseek default", "https://api.deepseek.com/v1", "deepseek-flash",
       R"({"max_tokens":300,)" + msgs + R"(,"model":"deepseek-flash","stream":true,"thinking":{"type":"disabled"}})",
       R"({"max_tokens":300,)" + msgs + R"(,"model":"deepseek-flash","stream":true,"temperature":0.1})"},
      {"doubao", "https://ark.cn-beijing.volces.com/api/v3", "doubao-seed-2-1-lite-260915",
       R"({"max_tokens":300,)" + msgs + R"(,"model":"doubao-seed-2-1-lite-260915","stream":true,"thinking":{"type":"disabled"}})",
       R"({"max_tokens":300,)" + msgs + R"(,"model":"doubao-seed-2-1-lite-260915","stream":true,"temperature":0.1})"},
      {"ark endpoint id anywhere", "https://proxy.example/v1", "ep-2024",
       R"({"max_tokens":300,)" + msgs + R"(,"model":"ep-2024","stream":true,"thinking":{"type":"disabled"}})",
       R"({"max_tokens":300,)" + msgs + R"(,"model":"ep-2024","stream":true,"temperature":0.1})"},
      {"deepseek at another host", "https://api.siliconflow.cn/v1", "deepseek-ai/DeepSeek-V3",
       R"({"max_tokens":300,)" + msgs + R"(,"model":"deepseek-ai/DeepSeek-V3","stream":true,"thinking":{"type":"disabled"}})",
       R"({"max_tokens":300,)" + msgs + R"(,"model":"deepseek-ai/DeepSeek-V3","stream":true,"temperature":0.1})"},
      {"qwen", "https://dashscope.aliyuncs.com/compatible-mode/v1", "qwen-flash",
       R"({"max_tokens":300,)" + msgs + R"(,"model":"qwen-flash","stream":true,"temperature":0.1})", ""},
      {"gpt-4.1", "https://api.openai.com/v1", "gpt-4.1-mini",
       R"({"max_tokens":300,)" + msgs + R"(,"model":"gpt-4.1-mini","stream":true,"temperature":0.1})", ""},
      {"gpt-5 upper case", "https://api.openai.com/v1", "GPT-5-MINI",
       R"({"max_completion_tokens":300,)" + msgs + R"(,"model":"GPT-5-MINI","reasoning_effort":"minimal","stream":true})",
       R"({"max_completion_tokens":300,)" + msgs + R"(,"model":"GPT-5-MINI","stream":true})"},
      {"o3", "https://api.openai.com/v1", "o3-mini",
       R"({"max_completion_tokens":300,)" + msgs + R"(,"model":"o3-mini","stream":true})", ""},
      {"op is not o-family", "https://api.openai.com/v1", "opus",
       R"({"max_tokens":300,)" + msgs + R"(,"model":"opus","stream":true,"temperature":0.1})", ""},
      {"one letter", "https://api.openai.com/v1", "o",
       R"({"max_tokens":300,)" + msgs + R"(,"model":"o","stream":true,"temperature":0.1})", ""},
      {"gemini 2.5 flash", "https://generativelanguage.googleapis.com/v1beta/openai", "gemini-2.5-flash",
       R"({"max_tokens":300,)" + msgs + R"(,"model":"gemini-2.5-flash","reasoning_effort":"none","stream":true,"temperature":0.1})",
       R"({"max_tokens":300,)" + msgs + R"(,"model":"gemini-2.5-flash","stream":true,"temperature":0.1})"},
      {"gemini 3.8", "https://generativelanguage.googleapis.com/v1beta/openai", "gemini-3.8-flash",
       R"({"max_tokens":300,)" + msgs + R"(,"model":"gemini-3.8-flash","reasoning_effort":"minimal","stream":true,"temperature":0.1})",
       R"({"max_tokens":300,)" + msgs + R"(,"model":"gemini-3.8-flash","stream":true,"temperature":0.1})"},
      {"other model at gemini host", "https://generativelanguage.googleapis.com/v1beta/openai", "gemma-3",
       R"({"max_tokens":300,)" + msgs + R"(,"model":"gemma-3","stream":true,"temperature":0.1})", ""},
      {"local model", "http://127.0.0.1:11434/v1", "qwen3:8b",
       R"({"max_tokens":300,)" + msgs + R"(,"model":"qwen3:8b","stream":true,"temperature":0.1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The builder is given the finished chat URL, not the base from the row.
    auto body = build_chat_request_body(chat_completions_url(c.base), c.model, "系统", "用户", 300);
    EXPECT_EQ(json_dump(body), c.body);
    // An empty resend text doubles as the expectation that the body holds no reasoning switch, so
    // a new row with a switch must also fill in resend.
    EXPECT_EQ(has_reasoning_switch(body), !c.resend.empty());
    if (!c.resend.empty()) {
      // The resend form drops the switch. Bodies that carried "thinking" had no temperature and
      // now gain 0.1, the gemini bodies keep the one they had, and GPT-5-MINI still goes without.
      EXPECT_EQ(json_dump(chat_request_resend_form(body)), c.resend);
    }
  }
}

// Limits below 256 are raised to 256 in this dialect, while the chat body above sends its limit of
// 300 as given. The rows sit below, on and above that floor: 120 becomes 256, 256 stays, and 1200
// stays.
TEST(ChatRequest, AnthropicBodyRaisesSmallLimits) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::uint64_t sent;
  };
  const Case cases[] = {{"120", 120, 256}, {"256", 256, 256}, {"1200", 1200, 1200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = build_anthropic_request_body("claude-haiku-5-5", "系统", "用户", c.limit);
    // Doubled braces are how fmt writes a literal brace; the single {} takes the limit. The system
    // prompt is a field of its own here, so messages holds only the user's turn.
    EXPECT_EQ(json_dump(body),
              fmt::format(R"({{"max_tokens":{},"messages":[{{"content":"用户","role":"user"}}],)"
                          R"("model":"claude-haiku-5-5","stream":true,"system":"系统","temperature":0.1}})",
                          c.sent));
  }
}

// Headers are compared as a list of pairs, so their order counts as well as their values.
TEST(ChatRequest, HeadersPerDialectAndKey) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  auto body = build_chat_request_body("u", "m", "s", "x", 10);
  EXPECT_EQ(apply_llm_auth_headers("u", "sk-1", body).headers,
            (Headers{{"Content-Type", "application/json"},
                     {"Accept", "text/event-stream"},
                     {"Authorization", "Bearer sk-1"}}));
  // Without a key the Authorization header is left out altogether, rather than sent as "Bearer "
  // with nothing after it.
  EXPECT_EQ(apply_llm_auth_headers("u", "", body).headers,
            (Headers{{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}}));
  auto abody = build_anthropic_request_body("m", "s", "x", 10);
  // This dialect carries the key in x-api-key with no Bearer prefix, and adds a version header.
  EXPECT_EQ(anthropic_request("u", "ak", abody).headers,
            (Headers{{"Content-Type", "application/json"},
                     {"Accept", "text/event-stream"},
                     {"anthropic-version", "2023-06-01"},
                     {"x-api-key", "ak"}}));
  // The version header does not depend on the key, so it stays when x-api-key is dropped.
  EXPECT_EQ(anthropic_request("u", "", abody).headers,
            (Headers{{"Content-Type", "application/json"},
                     {"Accept", "text/event-stream"},
                     {"anthropic-version", "2023-06-01"}}));
  // Building the request leaves its timeout unset.
  EXPECT_FALSE(apply_llm_auth_headers("u", "", body).timeout.has_value());
}

TEST(ChatRequest, RequestUrlMustBeHttpWithHost) {
  struct Case {
    const char* name;
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"https", "https://api.deepseek.com/v1/chat/completions", true},
      {"http loopback", "http://127.0.0.1:8080/v1/chat/completions", true},
      {"no base", "/chat/completions", false},
      {"file scheme", "file:///etc/passwd/chat/completions", false},
      {"ftp", "ftp://h/chat/completions", false},
      {"no host", "http:///chat/completions", false},
      {"not a url", "api.deepseek.com/v1/chat/completions", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A result that holds a value means the URL was accepted; the value itself is not examined.
    EXPECT_EQ(check_request_url(c.url).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace vl::polish
