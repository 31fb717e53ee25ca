// The recognition-provider commands: the two probes and the activation of each engine,
// against a scripted streaming service and a scripted transcription endpoint.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "audio/volc_asr/volc_test_support.hpp"
#include "commands/openai_asr_config.hpp"
#include "provider_test_support.hpp"
#include "support/mock_http_server.hpp"
#include "support/mock_ws_server.hpp"

namespace vl::commands {
namespace {

using namespace std::chrono_literals;
using state::LLMConfig;
using test::MockHttpServer;
using test::MockResponse;
using test::text_of;
using test::MockWsAction;
using test::MockWsScript;

// Calls the recognition-provider commands against a scripted WebSocket service and a scripted HTTP
// endpoint, and compares the reply with the effects left behind: stored keys, live and saved
// preferences, the banner, the hooks run and the requests the services received. A test scripts
// the service first, then sets the stored keys and the active engine, and only then makes the
// call. Most tables run all their rows on one fixture, so a row either resets what it checks or
// compares with a count taken before the call. Activation arguments are built with all four keys
// present, because a missing one is refused as an argument error.
Json activation(std::string_view provider, std::string key, std::string url = "", std::string model = "") {
  return {{"provider", provider}, {"apiKey", key}, {"openaiUrl", url}, {"openaiModel", model}};
}

MockWsScript answering(std::string frame) {
  MockWsScript script;
  script.on_last_audio = {MockWsAction::binary(std::move(frame))};
  return script;
}

class AsrCommands : public test::ProviderBench {
 protected:
  test::MockWsServer streaming;
  MockHttpServer transcription;
  // Initialised from transcription, so it must stay declared after it.
  std::string openai_base = transcription.base_url() + "/v1";

  void SetUp() override {
    ProviderBench::SetUp();
    // The port is known only once the streaming server exists, so the endpoint is filled in here,
    // after the base set-up. The short timeouts keep a failing probe from holding up the run.
    options.probes.volc = {{"127.0.0.1:" + std::to_string(streaming.port()), "127.0.0.1:1", false}, 500ms, 500ms, 200ms};
  }
  // Sets the provider and the older flag together, as the activations tested below leave them: the
  // flag is true exactly when the provider is volcSeedASR.
  void use_engine(AsrProvider provider) {
    set_preferences([provider](LLMConfig& p) {
      p.asr_provider = provider;
      p.enable_volc_seed_asr = provider == AsrProvider::volcSeedASR;
    });
  }
  // The number the probe's reply should report, capped at 65: a lexicon of 80 entries gives 65,
  // one of 12 gives 12.
  size_t hot_words() { return std::min<size_t>(state->lexicon->entries().size(), 65); }
};

// The typed key has blanks and a line break around it; the store, the rebuilt settings and the
// request header must all hold the trimmed "key-1". A probe leaves the engine alone and writes no
// config file.
TEST_F(AsrCommands, SeedProbeStoresTheTypedKeyAndKeepsTheEngine) {
  streaming.enqueue(answering(test::server_result_frame("{}", 1)));
  use_engine(AsrProvider::localSenseVoice);
  auto reply = call("probe_seed_asr", {{"apiKey", "  key-1 \n"}});
  ASSERT_TRUE(reply.ok) << reply.payload;
  auto text = text_of(reply);
  // Only the start and the end are compared, since the measured milliseconds between them differ
  // from run to run.
  EXPECT_TRUE(text.starts_with("⚡ 实测通过（volc.seedasr.sauc.duration）：国内直连握手+首帧 ")) << text;
  EXPECT_TRUE(text.ends_with(fmt::format("ms · 已挂载 {} 个专属热词", hot_words()))) << text;
  EXPECT_TRUE(banner().starts_with("⚡ 豆包 Seed-ASR 2.0 连通成功：首帧 ")) << banner();
  EXPECT_EQ(credential("volc_speech_api_key"), "key-1");
  EXPECT_EQ(state->engine->recognition_settings->copy().volc_speech_key, "key-1") << "settings rebuilt";
  EXPECT_EQ(streaming.connections().at(0).header("x-api-key"), "key-1");
  EXPECT_EQ(preferences().asr_provider, AsrProvider::localSenseVoice);
  EXPECT_FALSE(config_saved());
}

// The typed key is stored before it is probed, so a refused key stays in the store while the
// engine, the banner and the config file remain as they were. The engine changes only after the
// service has answered without an error.
TEST_F(AsrCommands, SeedActivation) {
  const std::string switched = "✅ 豆包流式语音大模型 2.0 校验通过，已切换为当前唯一生效引擎";
  struct Case {
    // sent_key is checked twice: as the header the service received and as the key left in the
    // store.
    const char* name;
    AsrProvider engine_before;
    std::string stored_key, typed_key;
    MockWsScript script;
    bool ok;
    std::string sent_key;
    std::vector<std::string> hooks;
  };
  const Case cases[] = {
      {"a wrong key is refused but stays stored", AsrProvider::openAIWhisper, "", "bad",
       answering(test::server_error_frame("invalid key", true)), false, "bad", {}},
      {"a blank key probes the stored one", AsrProvider::openAIWhisper, "k-stored", " ",
       answering(test::server_result_frame("{}", 1)), true, "k-stored", {"prewarm_volc"}},
      {"the active engine again: checked and saved, not pre-warmed", AsrProvider::volcSeedASR, "k-stored", "",
       answering(test::server_result_frame("{}", 1)), true, "k-stored", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file and the banner left by the row before, so config_saved() and banner() speak
    // for this row alone. Stored keys are not cleared: "bad" from the first row stays until the
    // second row stores "k-stored" over it.
    std::filesystem::remove(state->config_path);
    state::set_status_banner(*state, "");
    use_engine(c.engine_before);
    if (!c.stored_key.empty()) store_credential("volc_speech_api_key", c.stored_key);
    streaming.enqueue(c.script);
    const size_t connections = streaming.connections().size();

    // The URL and the model are passed only to show that this provider ignores them; the base URL
    // must still be the default afterwards.
    auto reply = call("activate_asr_provider", activation("volcSeedASR", c.typed_key, "https://ignored/v1", "x"));
    EXPECT_EQ(reply.ok, c.ok) << reply.payload;
    // Exactly one connection per activation. ASSERT also guards back() on the next line against an
    // empty list.
    ASSERT_EQ(streaming.connections().size(), connections + 1);
    EXPECT_EQ(streaming.connections().back().header("x-api-key"), c.sent_key);
    EXPECT_EQ(credential("volc_speech_api_key"), c.sent_key);
    // The pre-warm hook is expected only when the engine really changes, so the third row, where
    // it was already active, expects none.
    EXPECT_EQ(hooks->take(), c.hooks);
    auto p = preferences();
    if (!c.ok) {
      EXPECT_NE(reply.payload.find("invalid key"), std::string::npos) << reply.payload;
      EXPECT_EQ(p.asr_provider, c.engine_before);
      EXPECT_EQ(banner(), "");
      EXPECT_FALSE(config_saved());
      continue;
    }
    EXPECT_TRUE(text_of(reply).starts_with("⚡ 实测通过（volc.seedasr.sauc.duration）")) << reply.payload;
    EXPECT_EQ(p.asr_provider, AsrProvider::volcSeedASR);
    EXPECT_TRUE(p.enable_volc_seed_asr);
    EXPECT_EQ(p.openai_asr_base_url, LLMConfig{}.openai_asr_base_url) << "the OpenAI fields are not used here";
    // The file on disk must match the preferences in memory, field for field.
    EXPECT_TRUE(saved_preferences() == p);
    EXPECT_EQ(banner(), switched);
  }
}

// When the typed key cannot be stored, the command has to stop before any network call. Going on
// would test the old key and report its result as if it belonged to the new one.
TEST_F(AsrCommands, RefusedTypedKeyIsNotProbedAndSwitchesNothing) {
  // Both services are scripted to succeed, so a probe that was sent by mistake would be answered
  // and show up in the counts below.
  streaming.enqueue(answering(test::server_result_frame("{}", 1)));
  transcription.on("POST", "/v1/audio/transcriptions", {MockResponse::json(200, R"({"text":""})")});
  store_credential("volc_speech_api_key", "k-old");
  store_credential("openai_asr_api_key", "sk-old");
  use_engine(AsrProvider::localSenseVoice);
  // Must come after the two store_credential calls, which need working writes to put the old keys
  // in place.
  fakes.credentials->set_fail_writes(true);
  struct Case {
    const char* name;
    const char* cmd;
    Json args;
  };
  const Case cases[] = {
      {"Doubao probe", "probe_seed_asr", {{"apiKey", "k-new"}}},
      {"Doubao activation", "activate_asr_provider", activation("volcSeedASR", "k-new")},
      {"OpenAI-compatible probe", "probe_openai_asr", {{"baseUrl", openai_base}, {"model", "m"}, {"apiKey", "sk-new"}}},
      {"OpenAI-compatible activation", "activate_asr_provider", activation("openAIWhisper", "sk-new", openai_base)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::set_status_banner(*state, "");
    auto reply = call(c.cmd, c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, test::FakeCredentialStore::unreachable_text);
    // The user sees the same store error in the banner as in the reply; the banner was emptied at
    // the top of the loop, so this text is new.
    EXPECT_EQ(banner(), reply.payload);
    EXPECT_TRUE(streaming.connections().empty()) << "the old key is not tested in its place";
    EXPECT_EQ(transcription.request_count(), 0u);
    EXPECT_EQ(credential("volc_speech_api_key"), "k-old");
    EXPECT_EQ(credential("openai_asr_api_key"), "sk-old");
    EXPECT_EQ(preferences().asr_provider, AsrProvider::localSenseVoice);
    EXPECT_TRUE(hooks->take().empty());
  }
}

// The default model depends on the endpoint: a blank model gives "whisper-large-v3-turbo" on the
// Groq host and "gpt-4o-mini-transcribe" on the OpenAI one.
TEST(OpenaiAsrTarget, DefaultsPerEndpoint) {
  struct Case {
    const char* name;
    std::string base, model;
    OpenaiAsrTarget expected;
  };
  // The Groq host is recognised whatever its letter case, yet the URL is returned as typed.
  // Trimming also covers the full-width space U+3000 and line breaks, not just ASCII blanks.
  const Case cases[] = {
      {"blanks", " ", "", {"https://api.openai.com/v1", "gpt-4o-mini-transcribe", false}},
      {"Groq without a model", "https://API.GROQ.com/openai/v1", " ",
       {"https://API.GROQ.com/openai/v1", "whisper-large-v3-turbo", true}},
      {"trimmed", "\u3000http://localhost:9000/v1 ", " whisper-1\n", {"http://localhost:9000/v1", "whisper-1", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = openai_asr_target(c.base, c.model);
    EXPECT_EQ(got.base_url, c.expected.base_url);
    EXPECT_EQ(got.model, c.expected.model);
    EXPECT_EQ(got.groq, c.expected.groq);
  }
}

// The key, URL and model are saved before the probe, and the engine is switched only after it
// succeeds. A failed check therefore keeps what the user typed while the earlier engine stays
// active.
TEST_F(AsrCommands, OpenaiActivationSavesTheSettingsEvenWhenTheProbeFails) {
  // The answers are used in order: the first activation gets the 401, the second the 200.
  transcription.on("POST", "/v1/audio/transcriptions",
                   {MockResponse::json(401, R"({"error":{"message":"Invalid key"}})"), MockResponse::json(200, R"({"text":""})")});
  store_credential("openai_asr_api_key", "old");

  // The key and the URL carry blanks that must be gone once saved. The empty model is saved as the
  // endpoint's default, not as an empty field.
  auto refused = call("activate_asr_provider", activation("openAIWhisper", " sk-a ", " " + openai_base + " ", ""));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.payload, "HTTP 401：Invalid key");
  auto p = preferences();
  EXPECT_EQ(p.asr_provider, AsrProvider::volcSeedASR);
  EXPECT_TRUE(p.enable_volc_seed_asr);
  EXPECT_EQ(p.openai_asr_base_url, openai_base);
  EXPECT_EQ(p.openai_asr_model, "gpt-4o-mini-transcribe");
  EXPECT_TRUE(saved_preferences() == p);
  EXPECT_EQ(credential("openai_asr_api_key"), "sk-a");
  // After a refused probe the banner still reports the save, while the reply carries the HTTP
  // error. No hook runs, since the engine did not change.
  EXPECT_EQ(banner(), "✅ OpenAI 语音大模型（gpt-4o-mini-transcribe）配置已保存");
  EXPECT_TRUE(hooks->take().empty());

  auto reply = call("activate_asr_provider", activation("openAIWhisper", "sk-a", openai_base, "whisper-1"));
  ASSERT_TRUE(reply.ok) << reply.payload;
  auto text = text_of(reply);
  EXPECT_TRUE(text.starts_with("⚡ 实测通过（whisper-1）：音频上传+转写 ")) << text;
  // The prompt takes at most 40 lexicon entries, a lower cap than the 65 hot words of the
  // streaming service.
  EXPECT_TRUE(text.ends_with(fmt::format("ms · 将注入 Top-{} 词库提示", std::min<size_t>(state->lexicon->entries().size(), 40))))
      << text;
  p = preferences();
  EXPECT_EQ(p.asr_provider, AsrProvider::openAIWhisper);
  EXPECT_FALSE(p.enable_volc_seed_asr);
  EXPECT_EQ(p.openai_asr_model, "whisper-1");
  EXPECT_TRUE(saved_preferences() == p);
  EXPECT_EQ(banner(), "✅ OpenAI / Groq 云端语音校验通过，已切换为当前唯一生效引擎");
  // The hook runs on a switch away from the streaming engine too, so it follows the change of
  // engine, not the engine chosen.
  EXPECT_EQ(hooks->take(), std::vector<std::string>{"prewarm_volc"});
  auto sent = transcription.requests().back();
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-a");
  EXPECT_NE(sent.body.find("whisper-1"), std::string::npos);
}

// Services that repeat the key they were sent in their refusal: the answer, the banner and
// the snapshot never show it.
TEST_F(AsrCommands, AnEchoedKeyIsHidden) {
  // Both keys contain "-echo-", so one search for that marker finds either of them in the banner
  // and in the events.
  const std::string openai_key = "sk-echo-0123456789";
  const std::string seed_key = "seed-echo-0123456789";
  struct Case {
    const char* name;
    // Kept as a function so that each row installs its service's answer just before its own call;
    // two rows script the same HTTP path with different answers.
    std::function<void()> script;
    const char* cmd;
    Json args;
    std::string answer;
  };
  // Only the key is replaced with ***; the words around it, "Bearer " included, stay readable. In
  // the first row the key is typed with blanks around it but echoed without them, so the masking
  // has to look for the trimmed key.
  const Case cases[] = {
      {"OpenAI-style error body",
       [&] {
         transcription.on("POST", "/v1/audio/transcriptions",
                          {MockResponse::json(401, json_dump(Json{{"error", {{"message", "Incorrect API key provided: Bearer " +
                                                                                             openai_key}}}}))});
       },
       "probe_openai_asr", {{"baseUrl", openai_base}, {"model", "m"}, {"apiKey", " " + openai_key + " "}},
       "HTTP 401：Incorrect API key provided: Bearer ***"},
      {"plain text body",
       [&] {
         transcription.on("POST", "/v1/audio/transcriptions",
                          {MockResponse::text(403, "Authorization: Bearer " + openai_key + " refused")});
       },
       "probe_openai_asr", {{"baseUrl", openai_base}, {"model", "m"}, {"apiKey", openai_key}},
       "HTTP 403：Authorization: Bearer *** refused"},
      {"streaming service error frame", [&] { streaming.enqueue(answering(test::server_error_frame("bad key " + seed_key, true))); },
       "probe_seed_asr", {{"apiKey", seed_key}}, "bad key ***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    auto reply = call(c.cmd, c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, c.answer);
    EXPECT_EQ(banner().find("-echo-"), std::string::npos) << banner();
  }
  // Checked once after the loop, over the state events of all the rows, because a snapshot can
  // carry the banner text to the page.
  for (const auto& p : handle->payloads("state-changed")) EXPECT_EQ(p.find("-echo-"), std::string::npos);
}

TEST_F(AsrCommands, OpenaiKeyFallbacks) {
  // This one scripted answer serves all four requests of the test: two activations and two probes.
  transcription.on("POST", "/v1/audio/transcriptions", {MockResponse::json(200, R"({"text":""})")});
  store_credential("openai_api_key", "sk-llm");

  // The card's key field is empty after every save: an activation sent with it empty keeps
  // the key saved and checks that one; with none saved, the polishing key stands in.
  struct Case {
    const char* name;
    std::function<void()> before;
    std::string sent;
  };
  // The order matters: the second row erases the key the first one saved, and the probe after the
  // loop relies on none being saved.
  const Case cases[] = {
      {"pasted, saved, then switched with the field emptied",
       [&] {
         // The save command's body; the save empties the page's field.
         ASSERT_TRUE(apply_openai_asr_config(state, context().hooks, openai_base, "m", "sk-saved", BlankKey::clears));
       },
       "sk-saved"},
      {"none saved",
       [&] { ASSERT_TRUE(state->platform.credentials->erase(state::credential_target("openai_asr_api_key"))); },
       "sk-llm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    auto reply = call("activate_asr_provider", activation("openAIWhisper", " ", openai_base, "m"));
    ASSERT_TRUE(reply.ok) << reply.payload;
    EXPECT_EQ(transcription.requests().back().header("authorization"), "Bearer " + c.sent);
    EXPECT_EQ(credential("openai_asr_api_key"), c.sent == "sk-llm" ? "" : c.sent);
    EXPECT_EQ(preferences().asr_provider, AsrProvider::openAIWhisper);
  }
  auto reply = call("probe_openai_asr", {{"baseUrl", openai_base}, {"model", "m"}, {"apiKey", ""}});
  ASSERT_TRUE(reply.ok) << reply.payload;
  EXPECT_EQ(transcription.requests().back().header("authorization"), "Bearer sk-llm") << "a probe keeps it too";

  // The probe alone stores a typed key, never the endpoint or the model, and keeps the engine.
  use_engine(AsrProvider::volcSeedASR);
  // Taken after use_engine, so the comparison below covers the whole probe. "probe-model" differs
  // from the saved "m", so a probe that stored its model would be noticed.
  const LLMConfig before = preferences();
  reply = call("probe_openai_asr", {{"baseUrl", openai_base}, {"model", "probe-model"}, {"apiKey", " sk-p "}});
  ASSERT_TRUE(reply.ok) << reply.payload;
  EXPECT_TRUE(text_of(reply).starts_with("⚡ 实测通过（probe-model）：音频上传+转写 ")) << reply.payload;
  EXPECT_TRUE(banner().starts_with("⚡ 云端语音连通成功：实测 ")) << banner();
  EXPECT_EQ(credential("openai_asr_api_key"), "sk-p");
  // The engine reads its key from these settings, so they have to follow the store at once.
  EXPECT_EQ(state->engine->recognition_settings->copy().openai_asr_key, "sk-p");
  EXPECT_TRUE(preferences() == before);
  EXPECT_EQ(transcription.requests().back().header("authorization"), "Bearer sk-p");
}

// The model is checked before the runtime, and a refused part is reported with its own reason in
// place of the general missing text. Unless both are there, the streaming engine stays active and
// nothing is saved.
TEST_F(AsrCommands, LocalActivationNeedsModelThenRuntime) {
  struct Case {
    const char* name;
    bool model, runtime;
    bool ok;
    std::string answer;
    std::string refusal = "";        // why an installed runtime was refused
    std::string model_refusal = "";  // why an installed model was refused
  };
  const std::string refused = "已拒绝加载「/opt/runtime」中的 libsherpa-onnx-c-api.so：/opt/runtime 可被其他用户写入";
  const std::string model_refused = "已拒绝加载「/models/sv」中的 SenseVoice 模型：/models 可被其他用户写入";
  // With both parts refused, the model's reason wins. The last answer includes quotation marks
  // because a successful payload is JSON text, compared here without decoding.
  const Case cases[] = {
      {"nothing installed", false, false, false, std::string(kLocalModelMissingText)},
      {"runtime without model", false, true, false, std::string(kLocalModelMissingText)},
      {"model without runtime", true, false, false, std::string(kLocalRuntimeMissingText)},
      {"model with a runtime others may change", true, false, false, refused, refused},
      {"a model others may change, with a runtime", false, true, false, model_refused, "", model_refused},
      {"a model and a runtime others may change: the model first", false, false, false, model_refused, refused,
       model_refused},
      {"both installed", true, true, true, "\"⚡ 本机 886MB SenseVoice FP32 离线模型已启用\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::ModelPresence presence;
    // The finders are set only for a part that counts as installed; the refusal functions below
    // are set for every row and return an empty text where there is no reason to give.
    if (c.model) presence.find_sense_voice_model = [] { return state::SenseVoiceModelInfo{"/models/sv", false}; };
    if (c.runtime) presence.find_sherpa_runtime_dir = [] { return std::filesystem::path("/opt/runtime"); };
    // The lambda holds c by reference, which is sound because it refers to an element of cases,
    // and that array outlives every call in the loop.
    presence.sherpa_runtime_refusal = [&c] { return c.refusal; };
    presence.sense_voice_model_refusal = [&c] { return c.model_refusal; };
    // Each row gets a state built from its own presence, so the finders have to be in place before
    // this line.
    make_state(std::move(presence));

    auto reply = call("activate_asr_provider", activation("localSenseVoice", "ignored", "x", "y"));
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.payload, c.answer);
    auto p = preferences();
    EXPECT_EQ(p.asr_provider, c.ok ? AsrProvider::localSenseVoice : AsrProvider::volcSeedASR);
    EXPECT_EQ(p.enable_volc_seed_asr, !c.ok);
    EXPECT_EQ(config_saved(), c.ok);
    EXPECT_EQ(banner(), c.ok ? "✅ 纯本机 SenseVoice FP32 离线模型已校验就绪并设为当前唯一生效引擎" : "");
    // The comparison respects order: the reload comes before the pre-warm. The other activations
    // in these tests expect no reload.
    const std::vector<std::string> reloaded{"reload", "prewarm_volc"};
    EXPECT_EQ(hooks->take(), (c.ok ? reloaded : std::vector<std::string>()));
    EXPECT_EQ(credential("volc_speech_api_key"), "") << "the local engine uses no key";
  }
}

// A bad argument comes back as a failed reply with the command's and the argument's name in it.
// All the arguments are read before any is used, so a valid key beside a bad argument is not
// stored.
TEST_F(AsrCommands, ArgumentErrorsComeFromTheTask) {
  struct Case {
    const char* cmd;
    Json args;
    std::string error;
  };
  // These are prefixes: where the text stops at the colon, the wording after it is left open. The
  // rows cover a missing key, an unknown provider name and a number where a string is expected.
  const Case cases[] = {
      {"probe_seed_asr", Json::object(),
       "invalid args `apiKey` for command `probe_seed_asr`: command probe_seed_asr missing required key apiKey"},
      {"activate_asr_provider", activation("whisper", "k"), "invalid args `provider` for command `activate_asr_provider`: "},
      {"activate_asr_provider", {{"provider", "volcSeedASR"}, {"apiKey", "k"}, {"openaiUrl", ""}},
       "invalid args `openaiModel` for command `activate_asr_provider`: command activate_asr_provider missing required "
       "key openaiModel"},
      {"probe_openai_asr", {{"baseUrl", ""}, {"model", 5}, {"apiKey", "k"}},
       "invalid args `model` for command `probe_openai_asr`: "},
  };
  for (const auto& c : cases) {
    // The inner parentheses make the right side a std::string first; c.cmd + " " on its own would
    // add two pointers and not compile.
    SCOPED_TRACE(c.cmd + (" " + c.args.dump()));
    auto reply = call(c.cmd, c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.payload.starts_with(c.error)) << reply.payload;
    EXPECT_EQ(credential("volc_speech_api_key"), "") << "nothing read before the error is used";
  }
  // Checked after the loop, which is enough because no row may reach either service or write the
  // config file.
  EXPECT_TRUE(streaming.connections().empty());
  EXPECT_EQ(transcription.request_count(), 0u);
  EXPECT_FALSE(config_saved());
}

}  // namespace
}  // namespace vl::commands
