// The polishing-provider commands: what a benchmark, an activation and a saved draft store,
// answer, show and emit, against a scripted language-model server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "commands/llm_provider_ops.hpp"
#include "core/lexicon/lexicon_store.hpp"
#include "provider_test_support.hpp"
#include "support/mock_http_server.hpp"

namespace vl::commands {
namespace {

using namespace std::chrono_literals;
using state::LLMConfig;
using test::MockHttpServer;
using test::MockResponse;
using test::text_of;

// Builds one server-sent event as a streaming chat endpoint sends it. oa("hi") carries
// {"choices":[{"delta":{"content":"hi"}}]} after "data: ", and the blank line at the end closes
// the event.
std::string oa(std::string_view content) {
  return "data: " + json_dump(Json{{"choices", {{{"delta", {{"content", content}}}}}}}) + "\n\n";
}

// The four arguments shared by the benchmark, activation and draft commands. Values go in
// untrimmed, so tests can pass padded or blank fields and see how the command treats them.
Json card(std::string_view provider, std::string base, std::string model, std::string key) {
  return {{"provider", provider}, {"baseUrl", base}, {"modelName", model}, {"apiKey", key}};
}

// A draft whose blank key field leaves the stored key alone.
Json keeping(Json args) {
  args["keepStoredKey"] = true;
  return args;
}

// Tests the change functions directly on a record, with no server or stored state. The expected
// record is the start record plus the listed changes, so a field that a case does not mention must
// come out unchanged.
TEST(LlmProviderChanges, ActivationAndDraft) {
  using Change = std::function<void(LLMConfig&)>;
  struct Case {
    const char* name;
    Change start;
    bool activate;
    LLMProvider provider;
    std::string base, model;
    Change expected;  // applied to the start record
  };
  // Leaves the default record, in which deepseek is selected with the model deepseek-flash. That
  // is why cases that start here and activate another provider expect this model to be remembered
  // under "deepseek".
  const Change none = [](LLMConfig&) {};
  const Change openai_selected = [](LLMConfig& p) {
    p.selected_provider = LLMProvider::openai;
    p.base_url = "https://api.openai.com/v1";
    p.model_name = "gpt-4.1-mini";
  };
  // The live endpoint and the remembered custom one differ on purpose, so a case can tell which of
  // the two was kept.
  const Change custom_selected = [](LLMConfig& p) {
    p.selected_provider = LLMProvider::custom;
    p.base_url = "http://localhost:11434/v1";
    p.model_name = "qwen";
    p.custom_base_url = "https://old.example/v1";
  };
  // Activation first remembers the model in use under the provider being left, then sets provider,
  // endpoint and model. Leaving custom also copies its live endpoint to custom_base_url, unless
  // that endpoint is blank. A draft records the model under its own provider and touches the live
  // pair only if that provider is the selected one; a custom draft also records its endpoint.
  const Case cases[] = {
      {"activate deepseek with blanks stores its defaults", none, true, LLMProvider::deepseek, "", " ",
       [](LLMConfig& p) {
         p.base_url = "https://api.deepseek.com/v1";
         p.model_name = "deepseek-flash";
         p.provider_models["deepseek"] = "deepseek-flash";
       }},
      {"activation trims endpoint and model", none, true, LLMProvider::openai, " https://x.example/v1\t", " gpt-4.1-mini ",
       [](LLMConfig& p) {
         p.provider_models["deepseek"] = "deepseek-flash";
         p.selected_provider = LLMProvider::openai;
         p.base_url = "https://x.example/v1";
         p.model_name = "gpt-4.1-mini";
         p.provider_models["openai"] = "gpt-4.1-mini";
       }},
      {"switching remembers the model left behind", openai_selected, true, LLMProvider::gemini, "", "",
       [](LLMConfig& p) {
         p.provider_models["openai"] = "gpt-4.1-mini";
         p.selected_provider = LLMProvider::gemini;
         p.base_url = "https://generativelanguage.googleapis.com/v1beta/openai";
         p.model_name = "gemini-3.8-flash";
         p.provider_models["gemini"] = "gemini-3.8-flash";
       }},
      {"leaving custom keeps its endpoint", custom_selected, true, LLMProvider::deepseek, "", "",
       [](LLMConfig& p) {
         p.provider_models["custom"] = "qwen";
         p.custom_base_url = "http://localhost:11434/v1";
         p.selected_provider = LLMProvider::deepseek;
         p.base_url = "https://api.deepseek.com/v1";
         p.model_name = "deepseek-flash";
         p.provider_models["deepseek"] = "deepseek-flash";
       }},
      {"leaving custom with a blank endpoint keeps the remembered one",
       [&](LLMConfig& p) {
         custom_selected(p);
         p.base_url = " \t";
       },
       true, LLMProvider::deepseek, "", "",
       [](LLMConfig& p) {
         p.provider_models["custom"] = "qwen";
         p.selected_provider = LLMProvider::deepseek;
         p.base_url = "https://api.deepseek.com/v1";
         p.model_name = "deepseek-flash";
         p.provider_models["deepseek"] = "deepseek-flash";
       }},
      {"activating custom with a blank endpoint stores the default twice", none, true, LLMProvider::custom, "", "",
       [](LLMConfig& p) {
         p.provider_models["deepseek"] = "deepseek-flash";
         p.selected_provider = LLMProvider::custom;
         // For custom the endpoint is both the live one and the one remembered for a later return,
         // so the default has to land in both fields.
         p.base_url = p.custom_base_url = "https://api.siliconflow.cn/v1";
         p.model_name = "deepseek-ai/DeepSeek-V3";
         p.provider_models["custom"] = "deepseek-ai/DeepSeek-V3";
       }},
      {"draft of another provider remembers only its model", none, false, LLMProvider::openai, "https://o.example/v1",
       " m2 ", [](LLMConfig& p) { p.provider_models["openai"] = "m2"; }},
      {"draft of another provider with a blank model stores its default", none, false, LLMProvider::anthropic, "", "",
       [](LLMConfig& p) { p.provider_models["anthropic"] = "claude-haiku-5-5"; }},
      {"draft of custom remembers its endpoint while another is selected", none, false, LLMProvider::custom,
       " http://127.0.0.1:8080/v1 ", "local", [](LLMConfig& p) {
         p.provider_models["custom"] = "local";
         p.custom_base_url = "http://127.0.0.1:8080/v1";
       }},
      {"draft of the selected provider changes the live pair", openai_selected, false, LLMProvider::openai,
       "https://proxy.example/v1", "gpt-5", [](LLMConfig& p) {
         p.provider_models["openai"] = "gpt-5";
         p.base_url = "https://proxy.example/v1";
         p.model_name = "gpt-5";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LLMConfig start;
    c.start(start);
    LLMConfig expected = start;
    c.expected(expected);
    LLMConfig got = start;
    // Blank fields are filled with the provider's defaults and the others trimmed at this step;
    // the change functions then receive finished values.
    auto target = llm_provider_target(c.provider, c.base, c.model);
    if (c.activate)
      change_to_active_llm_provider(got, c.provider, target);
    else
      change_llm_provider_draft(got, c.provider, target);
    // The single fields come first for a readable failure. The comparison of whole records at the
    // end catches a change in any field not listed here.
    EXPECT_EQ(enum_name(got.selected_provider), enum_name(expected.selected_provider));
    EXPECT_EQ(got.base_url, expected.base_url);
    EXPECT_EQ(got.model_name, expected.model_name);
    EXPECT_EQ(got.custom_base_url, expected.custom_base_url);
    EXPECT_EQ(got.provider_models, expected.provider_models);
    EXPECT_TRUE(got == expected) << "another field changed";
  }
}

// Points the commands at a local scripted server. Tests queue chat answers with answer_chat() and
// then read back the requests, the credentials, the preferences and the recorded hook calls.
class LlmCommands : public test::ProviderBench {
 protected:
  MockHttpServer server;
  // Members are initialised in the order they are declared, so `server` has to stay above this
  // line.
  std::string base = server.base_url() + "/v1";

  void SetUp() override {
    ProviderBench::SetUp();
    options.benchmark.pause = 20ms;
    // The program pauses a fixed time for its pre-warm, which a busy machine may not have
    // sent by then: each timed request here waits until its pre-warm has reached the server.
    options.benchmark.before_request = [this] {
      // Counts this timed request. The recorded requests add up over the whole test, so the nth
      // benchmark waits for at least n pre-warm requests and is not satisfied by an earlier one's.
      const size_t benchmark = ++benchmarks_;
      // The result is not checked: if no pre-warm arrives within 10 seconds the benchmark goes
      // ahead, and the test then fails on its request checks instead of hanging.
      server.wait_for(
          [benchmark](const std::vector<test::RecordedRequest>& seen) {
            return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [](const auto& r) {
                     return r.method == "GET" && r.target == "/v1/models";
                   })) >= benchmark;
          },
          10s);
    };
    server.on("GET", "/v1/models", {MockResponse::json(200, R"({"data":[]})")});
  }
  // One scripted answer is enough for repeated calls: the activation test gives a single answer
  // and makes two successful requests.
  void answer_chat(std::vector<MockResponse> responses) { server.on("POST", "/v1/chat/completions", std::move(responses)); }

 private:
  std::atomic<size_t> benchmarks_{0};  // timed requests so far
};

// A benchmark stores the typed key but not the typed endpoint or model: the preferences stay equal
// to the earlier copy, no config file is written and no pre-warm hook runs.
TEST_F(LlmCommands, BenchmarkMeasuresAndStoresOnlyTheTypedKey) {
  // The line break inside the answer is there for the sample text, which must show it as a visible
  // mark and so stay on one line.
  answer_chat({MockResponse::sse({{oa("好\n的"), 10ms}})});
  const LLMConfig before = preferences();

  // Endpoint, model and key are padded with white space; the request line, the body and the
  // authorization header checked below must carry them trimmed.
  auto reply = call("benchmark_llm_provider", card("openai", " " + base + " ", " m1 ", " sk-typed\n"));
  ASSERT_TRUE(reply.ok) << reply.payload;
  auto text = text_of(reply);
  EXPECT_TRUE(text.starts_with("⚡ 实测通过（m1）：首字 TTFT ")) << text;
  EXPECT_TRUE(text.ends_with("样例：「好 ↵ 的」")) << text;
  EXPECT_TRUE(banner().starts_with("⚡ OpenAI 实测成功：首字 TTFT ")) << banner();
  EXPECT_EQ(credential("openai_api_key"), "sk-typed");
  EXPECT_TRUE(preferences() == before);
  EXPECT_FALSE(config_saved()) << "a benchmark writes no preferences";
  EXPECT_TRUE(hooks->take().empty());

  auto seen = server.requests();
  // Has to be an ASSERT, since the checks after it index both requests.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /v1/models") << "the connection is warmed first";
  EXPECT_EQ(seen[1].target, "/v1/chat/completions");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer sk-typed");
  // A body that does not parse becomes an empty object, so the check fails with an empty model
  // name and nothing is thrown.
  EXPECT_EQ(json_parse(seen[1].body).value_or(Json::object()).value("model", ""), "m1");
}

// These failures are told only through the reply: no banner, no state change, no saved preferences
// and no hook call.
TEST_F(LlmCommands, FailuresAnswerTheirTextAndChangeNothing) {
  answer_chat({MockResponse::json(401, R"({"error":{"message":"bad key"}})")});
  // A stored key of blanks counts as no key, so the first case is turned down before any request
  // is sent.
  store_credential("gemini_api_key", "  ");
  struct Case {
    const char* name;
    const char* cmd;
    Json args;
    std::string error;  // exact; empty: any text
    // Holds what the vault contains after the case, not what the case wrote. Once the second case
    // has stored sk-new, the later ones must still find it, which shows that their own keys were
    // not taken.
    std::string stored_openai_key;
    // A running total over the table. The refused activation sends a pre-warm GET and a chat POST,
    // making 2; the cases after it fail on their arguments and leave it there.
    size_t requests;
  };
  // The order matters, because stored keys and request counts carry over from case to case.
  // Provider names are matched exactly: "OpenAI" is refused where "openai" is accepted.
  const Case cases[] = {
      {"no key for a remote endpoint", "benchmark_llm_provider", card("gemini", "https://gemini.example/v1", "", " "),
       "当前勾选模型尚未填入 API Key，请先粘贴密钥并点击「保存」", "", 0},
      {"refused activation keeps the typed key", "activate_llm_provider", card("openai", base, "m", "sk-new"), "",
       "sk-new", 2},
      {"unknown provider name", "activate_llm_provider", card("OpenAI", base, "m", "sk-other"),
       "invalid args `provider` for command `activate_llm_provider`: ", "sk-new", 2},
      {"missing model", "benchmark_llm_provider", {{"provider", "openai"}, {"baseUrl", base}, {"apiKey", "sk-x"}},
       "invalid args `modelName` for command `benchmark_llm_provider`: command benchmark_llm_provider missing "
       "required key modelName",
       "sk-new", 2},
  };
  const LLMConfig before = preferences();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call(c.cmd, c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_FALSE(reply.payload.empty());
    if (!c.error.empty()) {
      EXPECT_TRUE(reply.payload.starts_with(c.error)) << reply.payload;
    }
    EXPECT_EQ(credential("openai_api_key"), c.stored_openai_key);
    EXPECT_EQ(server.request_count(), c.requests);
    EXPECT_TRUE(preferences() == before);
    EXPECT_FALSE(config_saved());
    EXPECT_EQ(banner(), "");
    EXPECT_EQ(state_changes(), 0u);
    EXPECT_TRUE(hooks->take().empty());
  }
}

// Activation measures first and switches only if that succeeds. A second activation of the same
// provider measures and saves again, but its connection is not pre-warmed through the hook a
// second time.
TEST_F(LlmCommands, ActivationSwitchesSavesAndPrewarmsOnlyOnASwitch) {
  answer_chat({MockResponse::sse({{oa("好")}})});
  const std::string switched = "✅ 「OpenAI GPT」校验通过，已切换为当前唯一生效排版模型";

  auto reply = call("activate_llm_provider", card("openai", base, " m1 ", "sk-1"));
  ASSERT_TRUE(reply.ok) << reply.payload;
  EXPECT_TRUE(text_of(reply).starts_with("⚡ 实测通过（m1）：首字 TTFT ")) << reply.payload;
  auto p = preferences();
  EXPECT_EQ(p.selected_provider, LLMProvider::openai);
  EXPECT_EQ(p.base_url, base);
  EXPECT_EQ(p.model_name, "m1");
  // The model of the provider just left is remembered, although this call did not mention it.
  EXPECT_EQ(p.provider_models["deepseek"], "deepseek-flash");
  EXPECT_EQ(p.provider_models["openai"], "m1");
  EXPECT_TRUE(saved_preferences() == p);
  EXPECT_EQ(banner(), switched);
  auto emitted = handle->payloads("state-changed");
  ASSERT_EQ(emitted.size(), 3u) << "the benchmark's banner, the change, the activation banner";
  EXPECT_EQ(json_parse(emitted.back()).value_or(Json::object()).value("statusBanner", ""), switched);
  // take() also empties the record, so the later check sees only the hook calls of the second
  // activation.
  EXPECT_EQ(hooks->take(), std::vector<std::string>{"prewarm_llm " + base + " sk-1"});

  // The same provider again: measured and saved again, no second pre-warm.
  std::filesystem::remove(state->config_path);
  // The second activation ends with the same banner text as the first; clearing it shows that the
  // text was set again.
  state::set_status_banner(*state, "");
  // The blank key field falls back to the stored key, which the last check of this test confirms
  // through the request header.
  reply = call("activate_llm_provider", card("openai", base, "m2", ""));
  ASSERT_TRUE(reply.ok) << reply.payload;
  EXPECT_EQ(preferences().model_name, "m2");
  EXPECT_EQ(preferences().provider_models["openai"], "m2");
  EXPECT_TRUE(config_saved());
  EXPECT_EQ(banner(), switched);
  EXPECT_TRUE(hooks->take().empty());
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer sk-1") << "the stored key is used";
}

// Saving a draft handles the key and the model separately. If the vault refuses the key, the call
// fails and the banner says so, but the model is still remembered and saved.
TEST_F(LlmCommands, DraftStoresKeyAndModelAndShowsWhatTheVaultHolds) {
  struct Case {
    const char* name;
    std::string seeded_key;  // stored under the provider's key beforehand
    bool refuse_writes;
    Json args;
    std::string banner, stored_key, remembered_model;
  };
  // A blank key field clears the stored key unless keepStoredKey is set. For an endpoint on this
  // machine the blank field gives the ordinary saved banner, not the one about a cleared key. A
  // blank model is remembered as the provider's default, as with gpt-4.1-mini.
  const Case cases[] = {
      {"a key for another provider", "", false, card("openai", "", " m2 ", " sk-2 "),
       "💾 「OpenAI GPT」密钥与模型已安全保存", "sk-2", "m2"},
      {"blanks clear the key", "old", false, card("openai", "", "", " \t "), "已清空「OpenAI」API Key", "",
       "gpt-4.1-mini"},
      {"blanks keep the key when asked to", "old", false, keeping(card("openai", "", "m3", " ")),
       "💾 「OpenAI GPT」密钥与模型已安全保存", "old", "m3"},
      {"a local endpoint needs no key", "", false, card("custom", "http://127.0.0.1:8080/v1", "", ""),
       "💾 「自定义 OpenAI 兼容接口」密钥与模型已安全保存", "", "deepseek-ai/DeepSeek-V3"},
      {"a refused delete leaves the old key, and says so", "old", true, card("anthropic", "", "c", ""),
       std::string(test::FakeCredentialStore::unreachable_text), "old", "c"},
      {"a refused write stores nothing, and says so", "", true, card("gemini", "", "g", "sk-3"),
       std::string(test::FakeCredentialStore::unreachable_text), "", "g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto provider = *enum_from_name<LLMProvider>(c.args["provider"].get<std::string>());
    const auto key_name = state::provider_credential_key(provider);
    // Writes have to be allowed while the old key is seeded and refused only afterwards; the case
    // before may have left them refused.
    fakes.credentials->set_fail_writes(false);
    if (!c.seeded_key.empty()) store_credential(key_name, c.seeded_key);
    fakes.credentials->set_fail_writes(c.refuse_writes);
    const LLMConfig before = preferences();
    const size_t emitted = state_changes();

    auto reply = call("save_llm_provider_draft", c.args);
    EXPECT_EQ(reply.ok, !c.refuse_writes) << reply.payload;
    // In the refused cases the expected banner doubles as the expected error text.
    EXPECT_EQ(reply.payload, c.refuse_writes ? c.banner : "null");
    EXPECT_EQ(banner(), c.banner);
    EXPECT_EQ(credential(key_name), c.stored_key);
    auto p = preferences();
    EXPECT_EQ(p.provider_models[std::string(enum_name(provider))], c.remembered_model);
    // No case drafts the selected provider, so the live provider, endpoint and model must stay as
    // they were.
    EXPECT_EQ(p.selected_provider, before.selected_provider);
    EXPECT_EQ(p.base_url, before.base_url);
    EXPECT_EQ(p.model_name, before.model_name);
    EXPECT_TRUE(saved_preferences() == p);
    // Two emissions per draft, and the refused cases are no exception.
    EXPECT_EQ(state_changes(), emitted + 2);
    EXPECT_TRUE(hooks->take().empty()) << "a draft never switches providers";
  }
}

// With a refused key write the command stops before it measures. Going on with the old key would
// report a result for a key the user did not type.
TEST_F(LlmCommands, RefusedTypedKeyIsNeitherMeasuredNorSelected) {
  answer_chat({MockResponse::sse({{oa("好"), 0ms}})});
  store_credential("openai_api_key", "sk-old");
  fakes.credentials->set_fail_writes(true);
  const LLMConfig before = preferences();
  for (const char* cmd : {"benchmark_llm_provider", "activate_llm_provider"}) {
    SCOPED_TRACE(cmd);
    auto reply = call(cmd, card("openai", base, "m", "sk-new"));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, test::FakeCredentialStore::unreachable_text);
    EXPECT_EQ(banner(), reply.payload);
    // Zero includes the pre-warm request, so the server is not contacted at all.
    EXPECT_EQ(server.request_count(), 0u) << "neither the typed nor the old key is tried";
    EXPECT_EQ(credential("openai_api_key"), "sk-old");
    EXPECT_TRUE(preferences() == before);
    EXPECT_TRUE(hooks->take().empty());
  }
}

// A distillation that fails (no key, the request refused) answers its error and leaves the
// banner and the lexicon as they were: the page clears only its distilling mark.
TEST_F(LlmCommands, AFailedDistillationLeavesTheBannerAlone) {
  answer_chat({MockResponse::json(500, R"({"error":{"message":"upstream down"}})")});
  struct Case {
    const char* name;
    bool to_the_mock;  // else the default provider's remote endpoint, with no key stored
    std::string error;
    std::size_t requests;
  };
  // The order matters: the second case selects a provider and stores a key, and both would still
  // be there for a no-key case run after it. The request total of 1 also shows that a distillation
  // sends no pre-warm.
  const Case cases[] = {
      {"no key for the selected provider", false, "请先在设置页填入大模型 API Key", 0},
      {"HTTP 500", true, "接口返回 HTTP 500（请核对当前服务商 API Key 与模型 ID m 是否匹配）", 1},
  };
  const auto lexicon_before = state->lexicon->entries().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.to_the_mock) {
      set_preferences([&](LLMConfig& p) {
        p.selected_provider = LLMProvider::openai;
        p.base_url = base;
        p.model_name = "m";
      });
      store_credential("openai_api_key", "sk-d");
    }
    // A recognisable text from an earlier action. An empty banner would not show whether the
    // failure had cleared it.
    state->inner.lock()->status_banner = "✅ 上一次的结果";
    const auto emitted = state_changes();
    auto reply = call("distill_pasted_corpus", {{"rawCorpus", "昨天和钱多多讨论了 Zorblax 引擎的进度"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, c.error);
    EXPECT_EQ(banner(), "✅ 上一次的结果");
    EXPECT_EQ(state_changes(), emitted);
    EXPECT_EQ(server.request_count(), c.requests);
    EXPECT_EQ(state->lexicon->entries().size(), lexicon_before);
  }
}

TEST_F(LlmCommands, DistillationMergesTheSelectedModelsTerms) {
  // One answer in two events, so terms from both must be collected. Lines have the form
  // term|alias|category; the alias may be empty, as in the second term, and the bare "x" adds
  // nothing, which gives the count of 2.
  answer_chat({MockResponse::sse({{oa("Zorblax 引擎|佐布拉|project\n")}, {oa("钱多多||person\nx\n")}})});
  set_preferences([&](LLMConfig& p) {
    p.selected_provider = LLMProvider::openai;
    p.base_url = base;
    p.model_name = "m";
  });
  store_credential("openai_api_key", "sk-d");
  // Counts are taken relative to this, so the test does not depend on what the lexicon starts
  // with.
  const size_t before = state->lexicon->entries().size();
  auto reply = call("distill_pasted_corpus", {{"rawCorpus", "昨天和钱多多讨论了 Zorblax 引擎的进度"}});
  ASSERT_TRUE(reply.ok) << reply.payload;
  EXPECT_EQ(reply.payload, "2");
  const auto entries = state->lexicon->entries();
  EXPECT_EQ(entries.size(), before + 2);
  EXPECT_EQ(banner(), fmt::format("✨ 智能蒸馏完成：新增 2 个专属词条（总词库 {} 词）", entries.size()));
  auto saved = read_file(state->lexicon->path());
  ASSERT_TRUE(saved);
  // The merged terms must have reached the file as well as the store in memory.
  EXPECT_NE(saved->find("Zorblax 引擎"), std::string::npos);
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer sk-d");
}

}  // namespace
}  // namespace vl::commands
