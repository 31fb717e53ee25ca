// Pre-warm, benchmark and distillation: what they send, and what they make of the answer.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "core/polish/benchmark.hpp"
#include "core/polish/distill.hpp"
#include "core/polish/prewarm.hpp"
#include "core/polish/prompts.hpp"
#include "common/text.hpp"
#include "support/mock_http_server.hpp"

namespace vl::polish {
namespace {

using namespace std::chrono_literals;
using test::MockHttpServer;
using test::MockResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

LlmClients loopback_clients() {
  // Loopback is domestic: a request through the proxied member would find no client.
  return {.proxied = nullptr,
          .direct = HttpClient::build({.connect_timeout = 1000ms, .total_timeout = 2000ms,
                                       .proxy = ProxyMode::direct})};
}

// One OpenAI-style text event, closed by its blank line.
std::string oa(std::string_view content) {
  return "data: " + json_dump(Json{{"choices", {{{"delta", {{"content", content}}}}}}}) + "\n\n";
}

// Runs the job on the calling thread before returning. The pre-warm request is thus finished when
// the chat request starts, which the order and the shared connection checked below rely on.
const BlockingPost kInline = [](std::function<void()> job) { job(); };

TEST(Prewarm, RequestPerBaseAndKey) {
  struct Case {
    const char* name;
    std::string base, key;
    bool sent;
    std::string url;
    Headers headers;
  };
  // The base is trimmed of white space and closing slashes before /models is added, and what is
  // then empty or not http gives no request. An empty key still warms the connection but sends no
  // headers; for Anthropic the version header is left out too.
  const Case cases[] = {
      {"only white space and slashes", " \t// ", "sk", false, "", {}},
      {"not http", "file:///tmp", "sk", false, "", {}},
      {"local, no key", "http://127.0.0.1:8080/v1/", "", true, "http://127.0.0.1:8080/v1/models", {}},
      {"deepseek", "https://api.deepseek.com/v1 ", " sk-1 ", true, "https://api.deepseek.com/v1/models",
       {{"Authorization", "Bearer sk-1"}}},
      {"anthropic", "https://api.anthropic.com/v1", "ak", true, "https://api.anthropic.com/v1/models",
       {{"x-api-key", "ak"}, {"anthropic-version", "2023-06-01"}}},
      {"anthropic, no key", "https://api.anthropic.com/v1", "", true,
       "https://api.anthropic.com/v1/models", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = prewarm_request(c.base, c.key);
    ASSERT_EQ(request.has_value(), c.sent);
    // Rows that send nothing have no request to look into.
    if (!request) continue;
    EXPECT_EQ(request->method, "GET");
    EXPECT_EQ(request->url, c.url);
    // Headers are a vector of pairs, so their order is compared as well.
    EXPECT_EQ(request->headers, c.headers);
    EXPECT_EQ(request->timeout, kPrewarmTimeout);
  }
}

TEST(Prewarm, WarmsTheConnectionTheChatRequestThenUses) {
  MockHttpServer server;
  // Answers are tied to method and path here instead of queued, so each request finds its own
  // whichever comes first.
  server.on("GET", "/v1/models", {MockResponse::json(200, R"({"data":[]})")});
  server.on("POST", "/v1/chat/completions", {MockResponse::sse({{oa("好")}})});
  // The same clients object serves both calls. A second loopback_clients() would hold a new client
  // with no open connection to reuse.
  auto clients = loopback_clients();

  prewarm_llm_connection(clients, server.base_url() + "/v1/", "sk-1", kInline);
  prewarm_llm_connection(clients, server.base_url() + "/v1", "sk\r\nX-Injected: 1", kInline);
  auto answer = stream_llm_completion({.base_url = server.base_url() + "/v1", .model = "m",
                                       .api_key = "sk-1", .max_tokens = 10},
                                      clients);
  ASSERT_TRUE(answer);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);  // the key with a line break never left the program
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-1");
  EXPECT_EQ(seen[1].method, "POST");
  // Equal connection numbers are the actual proof of warming: the POST travelled over the
  // connection the GET had opened.
  EXPECT_EQ(seen[1].connection, seen[0].connection);
}

TEST(Benchmark, PlanDefaultsAndKeys) {
  // A base of one space counts as empty and takes the provider's default, as does the model. With
  // no key typed the stored one is used, and there is nothing new to store.
  auto defaults = plan_llm_benchmark(LLMProvider::deepseek, " ", "", "", "stored");
  EXPECT_EQ(defaults.base_url, "https://api.deepseek.com/v1");
  EXPECT_EQ(defaults.model, "deepseek-flash");
  EXPECT_EQ(defaults.api_key, "stored");
  EXPECT_FALSE(defaults.key_to_store);
  EXPECT_FALSE(defaults.error);

  // A typed key wins over the stored "old" and is trimmed before it is used or handed back for
  // storing.
  auto typed = plan_llm_benchmark(LLMProvider::openai, "https://x/v1", " m ", "  sk-9 \n", "old");
  EXPECT_EQ(typed.model, "m");
  EXPECT_EQ(typed.api_key, "sk-9");
  EXPECT_EQ(typed.key_to_store, "sk-9");

  // A local server may go without a key, so an empty one is no error here.
  auto local = plan_llm_benchmark(LLMProvider::custom, "http://localhost:11434/v1", "", "", "");
  EXPECT_FALSE(local.error);
  EXPECT_EQ(local.api_key, "");

  // Both keys are blank after trimming, and the default base of this provider is not local, so the
  // plan carries an error.
  auto missing = plan_llm_benchmark(LLMProvider::gemini, "", "", " ", " ");
  EXPECT_EQ(missing.error, "当前勾选模型尚未填入 API Key，请先粘贴密钥并点击「保存」");
  // Measuring a plan that has an error returns that text unchanged.
  auto refused = measure_llm_benchmark(missing, loopback_clients(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), *missing.error);
}

TEST(Benchmark, ReportTexts) {
  // A first-token time of 0 means none was measured, so the total of 812 ms stands in for it in
  // both texts. The line break in the sample becomes " ↵ " to keep the report on one line.
  auto r = benchmark_report(LLMProvider::volcengine, "doubao-x", 0, 812, "甲\n乙");
  EXPECT_EQ(r.message, "⚡ 实测通过（doubao-x）：首字 TTFT 812ms · 总耗时 812ms · 样例：「甲 ↵ 乙」");
  EXPECT_EQ(r.banner, "⚡ 火山方舟 实测成功：首字 TTFT 812ms");
  EXPECT_EQ(benchmark_report(LLMProvider::openai, "m", 95, 400, "").message,
            "⚡ 实测通过（m）：首字 TTFT 95ms · 总耗时 400ms · 样例：「」");
}

TEST(Benchmark, MeasuresTheFixedSampleRequest) {
  MockHttpServer server;
  // This delta has no "type" of its own and its text is still read. The escaped \n is part of the
  // JSON and becomes a real line break, which the report then shows as ↵.
  server.enqueue(MockResponse::sse(
      {{"data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"1. 同步\\n2. 测试\"}}\n\n", 30ms}}));
  // No key is typed or stored; the loopback base is what lets the plan pass.
  auto plan = plan_llm_benchmark(LLMProvider::anthropic, server.base_url(), "claude-haiku-5-5", "", "");
  auto report = measure_llm_benchmark(plan, loopback_clients(), true);
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->message.starts_with("⚡ 实测通过（claude-haiku-5-5）：首字 TTFT ")) << report->message;
  EXPECT_TRUE(report->message.ends_with("样例：「1. 同步 ↵ 2. 测试」")) << report->message;
  EXPECT_TRUE(report->banner.starts_with("⚡ Claude 实测成功：首字 TTFT ")) << report->banner;

  // at(0) throws if no request was recorded, which fails the test instead of reading past the end.
  auto body = json_parse(server.requests().at(0).body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->at("max_tokens"), 256);
  EXPECT_EQ(body->at("system"), std::string(kFormatterPrompt));
  EXPECT_EQ(body->at("messages")[0]["content"], std::string(kBenchmarkUserMessage));
  // These three sizes are in bytes and pin the built-in texts: a changed character there fails
  // here, so text and number must be edited together.
  EXPECT_EQ(kBenchmarkUserMessage.size(), 192u);
  EXPECT_EQ(kRewritePrompt.size(), 317u);
  EXPECT_EQ(kLightCorrectorPrompt.size(), 875u);
}

TEST(Distill, Request) {
  // A key of one space counts as missing for a remote base.
  auto missing = distill_request("文本", LLMProvider::deepseek, "https://api.deepseek.com/v1", "m", " ", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "请先在设置页填入大模型 API Key");

  std::string long_text;
  // Makes 20000 characters in 40000 bytes, mixing three-byte and one-byte ones, so a cut made by
  // bytes would not give the expected character count.
  for (int i = 0; i < 10000; ++i) long_text += "甲a";
  auto local = distill_request(long_text, LLMProvider::custom, "http://127.0.0.1:8000/v1", "qwen", "", false);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->api_key, "");
  EXPECT_EQ(char_count(local->user_message), kDistillMaxChars);
  // The text is shortened at its end; the beginning is kept as it was.
  EXPECT_TRUE(long_text.starts_with(local->user_message));
  EXPECT_EQ(local->max_tokens, 1200u);
  EXPECT_EQ(local->system_prompt.size(), 238u);
  EXPECT_EQ(distill_banner(0, 42), "✨ 智能蒸馏完成：新增 0 个专属词条（总词库 42 词）");
}

TEST(Distill, ParsesAnswerLines) {
  using lexicon::LexiconCategory;
  struct Case {
    const char* name;
    std::string line;
    bool kept;
    std::string term;
    std::vector<std::string> aliases;
    LexiconCategory category;
  };
  // Fields are split at "|" and trimmed. Aliases part at the ASCII and the full-width comma, and
  // empty ones vanish. The category ignores case and person is tried before project, so
  // "person/project" is a person; without a category the entry is a memo. A term of one character
  // drops the whole line.
  const Case cases[] = {
      {"person", "张伟|章伟,张威|person", true, "张伟", {"章伟", "张威"}, LexiconCategory::Person},
      {"project any case, full-width comma", " 向量库 | 像量库，向两库 | PROJECT \r", true, "向量库",
       {"像量库", "向两库"}, LexiconCategory::ProjectTech},
      {"person before project", "阿里|阿丽|person/project", true, "阿里", {"阿丽"}, LexiconCategory::Person},
      {"finance", "AAPL|a pl|finance", true, "AAPL", {"a pl"}, LexiconCategory::Business},
      {"memo", "周会|周惠|memo", true, "周会", {"周惠"}, LexiconCategory::Memo},
      {"term only", "季度复盘", true, "季度复盘", {}, LexiconCategory::Memo},
      {"separators only", "复盘| , ，  |", true, "复盘", {}, LexiconCategory::Memo},
      {"extra fields ignored", "复盘|复判|project|extra", true, "复盘", {"复判"}, LexiconCategory::ProjectTech},
      {"one character", "张|章|person", false, "", {}, LexiconCategory::Memo},
      {"empty term", "|章|person", false, "", {}, LexiconCategory::Memo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_distilled_terms(c.line);
    ASSERT_EQ(parsed.size(), c.kept ? 1u : 0u);
    // For a dropped line the other columns are placeholders and are not compared.
    if (!c.kept) continue;
    EXPECT_EQ(parsed[0].term, c.term);
    EXPECT_EQ(parsed[0].aliases, c.aliases);
    EXPECT_EQ(parsed[0].category, c.category);
  }
  std::string sixty;
  // Each line has its own term, so the 60 results show that nothing is capped at or below that
  // number.
  for (int i = 0; i < 60; ++i) sixty += "词条" + std::to_string(i) + "|误听|memo\n";
  EXPECT_EQ(parse_distilled_terms(sixty).size(), 60u);
  EXPECT_TRUE(parse_distilled_terms("").empty());
}

}  // namespace
}  // namespace vl::polish
