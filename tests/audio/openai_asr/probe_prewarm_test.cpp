/*
 * Checks the transcription probe and the connection prewarming by the requests that reach a local
 * mock server, and the tone and message builders by their values alone. The probe helper runs the
 * upload coroutine to its end and hands back its result. The prewarm test has no such result to
 * look at, so it joins the thread pool first and then compares the server's request count with the
 * count before.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "audio/openai_asr/prewarm.hpp"
#include "audio/openai_asr/probe.hpp"
#include "common/http_clients.hpp"
#include "run_on_runtime.hpp"
#include "support/mock_http_server.hpp"

namespace vl::openai_asr {
namespace {

using test::MockResponse;

TEST(OpenaiProbe, Tone) {
  auto tone = synthesize_probe_tone();
  ASSERT_EQ(tone.size(), 5600u);
  EXPECT_EQ(tone[0], 0);
  EXPECT_EQ(tone[1], 3);     // 18·sin(0.1728) = 3.09
  EXPECT_EQ(tone[9], 17);    // 17.998: truncated, never rounded up
  // 27 * 0.1728 is 4.666 rad, where the sine is -0.9989 and the product -17.98; rounding down
  // would give -18.
  EXPECT_EQ(tone[27], -17);  // toward zero on the negative side too
  EXPECT_LE(*std::max_element(tone.begin(), tone.end()), 18);
  EXPECT_GE(*std::min_element(tone.begin(), tone.end()), -18);
}

std::expected<uint64_t, std::string> probe(std::string base, std::string model, std::string key) {
  // The pool must live until the upload has finished, which holds because run_on_runtime returns
  // the finished result before the pool is destroyed.
  boost::asio::thread_pool pool(1);
  return test::run_on_runtime(run_openai_probe_upload(pool.get_executor(), base, model, key));
}

TEST(OpenaiProbe, UploadsTheToneWithDefaults) {
  test::MockHttpServer server;
  server.on("POST", "/v1/audio/transcriptions",
            {MockResponse::json(200, R"({"text":""})"), MockResponse::json(401, R"({"error":{"message":"Invalid key"}})")});
  // Empty model and key: the model falls back to the default name looked for below, and no
  // authorization header is sent.
  auto ok = probe(server.base_url(), "", "");
  ASSERT_TRUE(ok) << ok.error();
  auto recorded = server.requests().at(0);
  EXPECT_NE(recorded.body.find("gpt-4o-mini-transcribe"), std::string::npos);
  EXPECT_NE(recorded.body.find("filename=\"speech.wav\""), std::string::npos);
  EXPECT_FALSE(recorded.has_header("authorization")) << "local endpoint, no key";
  // The second queued reply. The error text joins the HTTP status with error.message from the JSON
  // body.
  EXPECT_EQ(probe(server.base_url(), "m", "k").error(), "HTTP 401：Invalid key");
}

TEST(OpenaiProbe, Texts) {
  // The number of words named is limited to 40: 100 becomes Top-40, while 7 in the next line stays
  // 7. An empty model leaves the brackets empty.
  EXPECT_EQ(openai_probe_success_text("", 321, 100), "⚡ 实测通过（）：音频上传+转写 321ms · 将注入 Top-40 词库提示");
  EXPECT_EQ(openai_probe_success_text("whisper-1", 5, 7), "⚡ 实测通过（whisper-1）：音频上传+转写 5ms · 将注入 Top-7 词库提示");
  EXPECT_EQ(openai_probe_banner_text(42), "⚡ 云端语音连通成功：实测 42ms");
  // The flag picks the service name in the text; the model name is only inserted.
  EXPECT_EQ(openai_config_saved_text(false, "gpt-4o-mini-transcribe"),
            "✅ OpenAI 语音大模型（gpt-4o-mini-transcribe）配置已保存");
  EXPECT_EQ(openai_config_saved_text(true, "whisper-large-v3-turbo"), "✅ Groq Whisper（whisper-large-v3-turbo）配置已保存");
}

TEST(RecognitionPrewarm, RequestsPerProvider) {
  test::MockHttpServer server;
  // Distinct paths tell the two kinds of prewarming apart: streaming asks for the root, the OpenAI
  // route for the path of its base address.
  server.on("HEAD", "/", {MockResponse::text(405, "")});
  server.on("HEAD", "/v1", {MockResponse::text(200, "")});
  std::string local = server.base_url() + "/v1";
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* name;
    PrewarmSettings settings;
    size_t requests;
    std::string target;
    std::string authorization;
  };
  // Blanks around keys and addresses are trimmed, so " sk " is sent as "Bearer sk" and a key of
  // two spaces counts as none. A missing key is accepted for a local address but stops the request
  // to a remote one.
  const Case cases[] = {
      {"streaming with a key", {AsrProvider::volcSeedASR, "key", "", ""}, 1, "/", ""},
      {"streaming, blank key", {AsrProvider::volcSeedASR, "  ", "", ""}, 0, "", ""},
      {"openai local without key", {AsrProvider::openAIWhisper, "", "  " + local + "  ", ""}, 1, "/v1", ""},
      {"openai with key", {AsrProvider::openAIWhisper, "", local, " sk "}, 1, "/v1", "Bearer sk"},
      {"openai remote without key", {AsrProvider::openAIWhisper, "", "https://example.invalid/v1", ""}, 0, "", ""},
      {"openai blank base", {AsrProvider::openAIWhisper, "", "   ", "sk"}, 0, "", ""},
      {"local model", {AsrProvider::localSenseVoice, "key", local, "sk"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    // The server is shared by the cases, so each one is judged by the increase.
    size_t before = server.request_count();
    boost::asio::thread_pool pool(1);
    auto volc = vl::volc::make_volc_stream_context(build_prewarm_client());
    prewarm_volc_connection(pool.get_executor(), c.settings, *volc, build_transcription_client(),
                            {host, "unused", false});
    // Waits for the work on the pool; counting earlier could miss a request still under way.
    pool.join();
    ASSERT_EQ(server.request_count() - before, c.requests) << c.name;
    // Without a new request, back() would return the one from an earlier case.
    if (!c.requests) continue;
    auto recorded = server.requests().back();
    EXPECT_EQ(recorded.method, "HEAD") << c.name;
    EXPECT_EQ(recorded.target, c.target) << c.name;
    EXPECT_EQ(recorded.header("authorization"), c.authorization) << c.name;
  }
}

}  // namespace
}  // namespace vl::openai_asr
