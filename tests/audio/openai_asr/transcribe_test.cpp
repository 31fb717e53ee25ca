/*
 * Exercises the OpenAI transcription upload at two levels. Table tests check the pure helpers that
 * derive the language code, the endpoint URL and the prompt from user settings. The fixture tests
 * then send real HTTP requests to a mock server: each queues its responses first, uploads a small
 * WAV, and checks the result or the recorded request, which parse_multipart splits back into form
 * parts. Failures come back as error text, so the tests compare the whole message or just the
 * prefix that names the failed phase.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <stop_token>
#include <thread>

#include "audio/openai_asr/transcribe.hpp"
#include "audio/openai_asr/wav.hpp"
#include "common/http_clients.hpp"
#include "run_on_runtime.hpp"
#include "support/mock_http_server.hpp"

namespace vl::openai_asr {
namespace {

using namespace std::chrono_literals;
using test::MockResponse;

// A blank locale or "auto" in either case gives no code; otherwise the trimmed, lower-cased
// language part is expected. A hyphen takes precedence as the cut: "zh_Hans-CN" is cut there and
// keeps "zh_hans", while "en_US" has no hyphen and is cut at the underscore.
TEST(OpenaiTranscribe, LanguageCode) {
  struct Case {
    std::optional<std::string> locale;
    std::optional<std::string> code;
  };
  const Case cases[] = {{std::nullopt, std::nullopt}, {"", std::nullopt},   {"  ", std::nullopt},
                        {"auto", std::nullopt},       {"AUTO", std::nullopt}, {"zh-CN", "zh"},
                        {"en_US", "en"},              {"EN", "en"},           {"yue", "yue"},
                        {"zh_Hans-CN", "zh_hans"},    {" ja-JP ", "ja"}};
  // The placeholder tells an absent locale from an empty one in the failure message.
  for (const auto& c : cases) EXPECT_EQ(openai_language_code(c.locale), c.code) << c.locale.value_or("<none>");
}

// The base may be a host, a versioned root or the full endpoint. Trailing slashes go, a bare host
// gains /v1, and a path that already holds v1 in any case does not gain a second one. A blank base
// falls back to the public endpoint.
TEST(OpenaiTranscribe, TranscriptionUrl) {
  struct Case {
    const char* base;
    const char* url;
  };
  const Case cases[] = {
      {"https://host/v1/", "https://host/v1/audio/transcriptions"},
      {"https://host/openai/v1", "https://host/openai/v1/audio/transcriptions"},
      {"https://host", "https://host/v1/audio/transcriptions"},
      {"https://host/v1/audio/transcriptions//", "https://host/v1/audio/transcriptions"},
      {"HTTPS://HOST/V1", "HTTPS://HOST/V1/audio/transcriptions"},
      {"https://host/v1/extra", "https://host/v1/extra/audio/transcriptions"},
      {"   ", "https://api.openai.com/v1/audio/transcriptions"},
  };
  for (const auto& c : cases) EXPECT_EQ(openai_transcription_url(c.base), c.url) << c.base;
}

// The prompt joins the accepted words with ", " in their given order. A one-character word is
// dropped, repeats are found regardless of case (also for É and é) and the first spelling stays. A
// word that is too long is passed over without ending the walk, unlike a spent budget.
TEST(OpenaiTranscribe, LexiconPrompt) {
  std::vector<std::string> long_run;
  // Starting at 100000 keeps every number at six digits, so all terms have equal length and the
  // expected cut can be computed.
  for (int i = 0; i < 40; ++i) long_run.push_back("term" + std::to_string(100000 + i));  // 10 chars
  std::string expected_run;
  // A 32nd term would bring the prompt to 382 characters, so this case pins the budget to
  // somewhere from 370 to 381.
  for (int i = 0; i < 31; ++i) expected_run += (i ? ", term" : "term") + std::to_string(100000 + i);  // 10+30·12 = 370
  struct Case {
    const char* name;
    std::vector<std::string> words;
    bool english;
    std::string prompt;
  };
  const Case cases[] = {
      {"english filters CJK and repeats", {"A", "Kubernetes", "kubernetes", "张三"}, true, "Kubernetes"},
      {"chinese keeps CJK", {"A", "Kubernetes", "kubernetes", "张三"}, false, "Kubernetes, 张三"},
      {"33 characters skipped, later kept", {std::string(33, 'x'), "ok"}, false, "ok"},
      {"trimmed, own case", {"  GitHub  ", "ÉCOLE", "école"}, false, "GitHub, ÉCOLE"},
      {"budget ends the walk", long_run, false, expected_run},
      {"none", {}, false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(build_openai_prompt(c.words, c.english), c.prompt) << c.name;
}

// One multipart part as the mock received it.
struct Part {
  // file_name and content_type stay empty for a part whose head does not carry them, as with plain
  // form fields.
  std::string name, file_name, content_type, data;
};

// Splits a multipart body by walking from one delimiter to the next, and returns no parts if the
// header names no boundary. The boundary must stand unquoted at the end of the header value,
// because everything after "boundary=" is taken as its text.
std::vector<Part> parse_multipart(const std::string& content_type, const std::string& body) {
  auto at = content_type.find("boundary=");
  if (at == std::string::npos) return {};
  // 9 is the length of "boundary=". In the body each boundary is preceded by two extra hyphens.
  std::string delimiter = "--" + content_type.substr(at + 9);
  std::vector<Part> parts;
  size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // Two hyphens right after a delimiter mark the closing one, so no further part follows.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    size_t head_end = body.find("\r\n\r\n", pos);
    std::string head = body.substr(pos, head_end - pos);
    // The CRLF before a delimiter belongs to the delimiter. Searching for both together keeps
    // those two bytes out of the data, which the tests compare byte for byte with the WAV.
    size_t next = body.find("\r\n" + delimiter, head_end);
    Part part;
    part.data = body.substr(head_end + 4, next - head_end - 4);
    // Returns the quoted value after key, or an empty string. Searching for name=" would also
    // match inside filename=", so the lookup relies on name standing first in the head.
    auto field = [&](const std::string& key) {
      auto k = head.find(key + "=\"");
      if (k == std::string::npos) return std::string();
      k += key.size() + 2;
      return head.substr(k, head.find('"', k) - k);
    };
    part.name = field("name");
    part.file_name = field("filename");
    if (auto t = head.find("Content-Type: "); t != std::string::npos) {
      // 14 is the length of "Content-Type: ". The head was cut before its final blank line, so its
      // last header has no CRLF and the value then runs to the end.
      part.content_type = head.substr(t + 14, head.find("\r\n", t) == std::string::npos ? std::string::npos
                                                                                         : head.find("\r\n", t) - t - 14);
    }
    parts.push_back(part);
    // Skips only the CRLF, so the search below finds the same delimiter at once and the loop again
    // starts on it.
    pos = next + 2;
    pos = body.find(delimiter, pos);
  }
  return parts;
}

class OpenaiUploadTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so recorded requests and counts start from
  // zero.
  test::MockHttpServer server;
  std::shared_ptr<HttpClient> client = build_transcription_client();
  std::string wav = encode_wav_pcm16(std::vector<int16_t>{1, 2, 3, -4});

  // Builds a complete request aimed at the mock server; tests then blank or replace single members
  // to reach the other paths. The values are positional and must follow the member order of
  // TranscribeRequest.
  TranscribeRequest request(std::string key = "sk-test") {
    return {wav, server.base_url() + "/v1", "whisper-1", std::move(key), {"Vocalith", "张三"}, "zh-CN", 4.0};
  }
};

TEST_F(OpenaiUploadTest, FormPartsInOrderAndHeaders) {
  server.on("POST", "/v1/audio/transcriptions", {MockResponse::json(200, R"({"text":" 你好 "})")});
  // The padded key here and the padded text in the response show that both are trimmed.
  auto result = transcribe_openai_blocking(*client, request("  sk-test  "));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "你好");
  auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.header("authorization"), "Bearer sk-test");
  auto parts = parse_multipart(recorded.header("content-type"), recorded.body);
  // Must be fatal: the loop below uses the part index on expected, which has six entries.
  ASSERT_EQ(parts.size(), 6u);
  const std::pair<std::string, std::string> expected[] = {{"model", "whisper-1"},     {"response_format", "json"},
                                                          {"temperature", "0"},      {"language", "zh"},
                                                          {"prompt", "Vocalith, 张三"}, {"file", wav}};
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].name, expected[i].first) << i;
    EXPECT_EQ(parts[i].data, expected[i].second) << i;
  }
  EXPECT_EQ(parts[5].file_name, "speech.wav");
  EXPECT_EQ(parts[5].content_type, "audio/wav");
}

// Each changed setting removes or replaces one thing: the blank model yields the default, the
// one-letter word leaves no prompt and "auto" leaves no language. Of six parts, four remain, with
// the file last at index 3.
TEST_F(OpenaiUploadTest, OptionalPartsAndDefaults) {
  server.on("POST", "/v1/audio/transcriptions", {MockResponse::json(200, R"({"text":"x"})")});
  auto bare = request();
  bare.model = "  ";
  bare.hot_words = {"A"};
  bare.speech_locale = "auto";
  ASSERT_TRUE(transcribe_openai_blocking(*client, bare));
  auto recorded = server.requests().at(0);
  auto parts = parse_multipart(recorded.header("content-type"), recorded.body);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].data, "gpt-4o-mini-transcribe");
  EXPECT_EQ(parts[3].name, "file");
}

TEST_F(OpenaiUploadTest, KeyRules) {
  // A remote endpoint without a key fails before any traffic; a local one goes unauthorised.
  auto remote = request("  ");
  // Names under .invalid never resolve, so the exact key message shows that the request was
  // refused before any lookup.
  remote.base_url = "https://example.invalid/v1";
  EXPECT_EQ(transcribe_openai_blocking(*client, remote).error(), kNoKeyText);
  EXPECT_EQ(server.request_count(), 0u);

  // A key that could split the header block never leaves the program.
  auto injected = transcribe_openai_blocking(*client, request("sk\r\nX-Evil: 1"));
  ASSERT_FALSE(injected);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(injected.error().rfind("上传语音失败：", 0), 0u) << injected.error();
  EXPECT_EQ(server.request_count(), 0u);

  server.on("POST", "/v1/audio/transcriptions", {MockResponse::json(200, R"({"text":"ok"})")});
  ASSERT_TRUE(transcribe_openai_blocking(*client, request("")));  // 127.0.0.1 is local
  EXPECT_FALSE(server.requests().at(0).has_header("authorization"));
}

TEST_F(OpenaiUploadTest, ResponseTable) {
  std::string long_body(500, 'e');
  struct Case {
    const char* name;
    MockResponse response;
    std::expected<std::string, std::string> result;
  };
  // On success the JSON text is used, or the trimmed body when there is none. On failure the
  // detail comes from error.message, then the top-level message, then the body, where 500
  // characters are cut to 160; an empty body leaves just the status.
  const Case cases[] = {
      {"json text trimmed", MockResponse::json(200, R"({"text":"  你好  "})"), "你好"},
      {"blank text is a success", MockResponse::json(200, R"({"text":"   "})"), ""},
      {"plain body", MockResponse::text(200, " hello \n"), "hello"},
      {"json without text", MockResponse::json(201, R"({"other":1})"), R"({"other":1})"},
      {"error.message", MockResponse::json(401, R"({"error":{"message":"Invalid key"}})"),
       std::unexpected("HTTP 401：Invalid key")},
      {"top-level message", MockResponse::json(400, R"({"message":"bad"})"), std::unexpected("HTTP 400：bad")},
      {"empty body", MockResponse::text(502, ""), std::unexpected("HTTP 502")},
      {"long body cut to 160", MockResponse::text(500, long_body), std::unexpected("HTTP 500：" + std::string(160, 'e'))},
      {"blank error message falls through", MockResponse::json(403, R"({"error":{"message":""},"message":"m"})"),
       std::unexpected("HTTP 403：m")},
  };
  std::vector<MockResponse> responses;
  for (const auto& c : cases) responses.push_back(c.response);
  // The mock hands out this list one response per request, so the loop below must send its
  // requests in the same case order.
  server.on("POST", "/v1/audio/transcriptions", responses);
  for (const auto& c : cases) {
    auto result = transcribe_openai_blocking(*client, request());
    if (c.result) {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(result->text, *c.result) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.result.error()) << c.name;
    }
  }
}

TEST_F(OpenaiUploadTest, TransportFailures) {
  MockResponse cut = MockResponse::text(200, std::string(4000, 'x'));
  // The connection ends before the whole body has arrived. The response had begun, so the error
  // must name reading, not uploading.
  cut.end = MockResponse::End::close_early;
  server.on("POST", "/v1/audio/transcriptions", {cut});
  auto broken = transcribe_openai_blocking(*client, request());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("读取语音响应失败：", 0), 0u) << broken.error();

  auto refused = request();
  // Nothing is expected to listen on port 1, so the connection is refused and the error names the
  // upload phase.
  refused.base_url = "http://127.0.0.1:1/v1";
  auto failed = transcribe_openai_blocking(*client, refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("上传语音失败：", 0), 0u) << failed.error();
}

TEST_F(OpenaiUploadTest, TimeoutHasAFourSecondFloor) {
  MockResponse slow = MockResponse::json(200, R"({"text":"late"})");
  // The delay lies between the requested 0.2 s and the 4 s floor: the answer can arrive only if
  // the short limit was raised.
  slow.delay = 700ms;
  server.on("POST", "/v1/audio/transcriptions", {slow});
  auto short_limit = request();
  short_limit.timeout_seconds = 0.2;
  auto result = transcribe_openai_blocking(*client, short_limit);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "late");
  // The 50 ms below the delay allow for timer differences while still proving that the call
  // waited.
  EXPECT_GE(result->elapsed_ms, 650u);
}

TEST_F(OpenaiUploadTest, StopEndsAnUploadWaitingForItsAnswer) {
  MockResponse never = MockResponse::json(200, R"({"text":"late"})");
  never.end = MockResponse::End::stall;
  server.on("POST", "/v1/audio/transcriptions", {never});
  std::stop_source stop;
  auto waiting = request();
  waiting.timeout_seconds = 600;  // only the stop can end it
  waiting.stop = stop.get_token();
  // Waits until the server has the request, so the stop arrives during the wait for the answer and
  // not before sending. Being declared after stop, the thread is joined before stop is destroyed.
  std::jthread canceller([&] {
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    stop.request_stop();
  });
  auto result = transcribe_openai_blocking(*client, waiting);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("已取消"), std::string::npos) << result.error();
}

TEST_F(OpenaiUploadTest, RunsOnTheBlockingPool) {
  server.on("POST", "/v1/audio/transcriptions", {MockResponse::json(200, R"({"text":"池"})")});
  // One thread is enough: the blocking upload occupies it while the coroutine itself is driven by
  // the io_context thread in run_on_runtime.
  boost::asio::thread_pool pool(1);
  auto result = test::run_on_runtime(transcribe_openai(pool.get_executor(), client, request()));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "池");
}

}  // namespace
}  // namespace vl::openai_asr
