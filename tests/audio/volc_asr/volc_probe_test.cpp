/*
 * Runs volc_handshake_probe against a local mock WebSocket server and checks what it sends, which
 * answers count as success and what text each failure gives. A test queues a script on the server,
 * then calls probe(), which runs the coroutine to its end; the connections the server recorded are
 * read after that. The last test covers the wording built around the measured time.
 */
#include <gtest/gtest.h>

#include "audio/volc_asr/volc_frame.hpp"
#include "audio/volc_asr/volc_probe.hpp"
#include "audio/volc_asr/volc_request.hpp"
#include "support/mock_ws_server.hpp"
#include "volc_test_support.hpp"

namespace vl::volc {
namespace {

using namespace std::chrono_literals;
using test::MockWsAction;
using test::MockWsScript;
using Kind = test::MockWsAction::Kind;

class VolcProbeTest : public ::testing::Test {
 protected:
  test::Runtime runtime;
  test::MockWsServer server;
  // Limits far below a second, so that the silent and stalled rows of Outcomes end quickly.
  VolcProbeOptions options{{}, 300ms, 300ms, 200ms};

  // An empty url stands for the mock server, so only the tests about bad addresses need to pass
  // one.
  std::expected<uint64_t, std::string> probe(std::string key, std::string url = "") {
    if (url.empty()) url = server.url();
    return runtime.run(volc_handshake_probe(std::move(key), std::move(url), options));
  }
};

TEST_F(VolcProbeTest, SendsHeadersRequestAndSilence) {
  MockWsScript script;
  script.on_last_audio = {MockWsAction::binary(test::server_result_frame(R"({"result":{}})", 1))};
  server.enqueue(script);
  auto result = probe("  key-1  ");
  ASSERT_TRUE(result) << result.error();
  EXPECT_LT(*result, 3000u);

  auto connection = server.connections().at(0);
  std::vector<std::string> order;
  // The WebSocket handshake adds headers of its own, such as Upgrade, so the order is checked
  // among the x-api- names alone.
  for (const auto& [name, value] : connection.headers) {
    if (name.rfind("x-api-", 0) == 0) order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"x-api-key", "x-api-resource-id", "x-api-connect-id", "x-api-request-id"}));
  EXPECT_EQ(connection.header("x-api-key"), "key-1");
  EXPECT_EQ(connection.header("x-api-resource-id"), "volc.seedasr.sauc.duration");
  ASSERT_GE(connection.frames.size(), 2u);
  // The length is given because the fourth byte is zero, which would otherwise end the literal
  // after three.
  EXPECT_EQ(connection.frames[0].substr(0, 4), std::string("\x11\x10\x11\x00", 4));
  EXPECT_EQ(gzip_decompress(connection.frames[0].substr(8)), build_volc_probe_request_json());
  EXPECT_EQ(connection.frames[1].substr(0, 4), std::string("\x11\x22\x01\x00", 4));
  // 3200 zero bytes are 100 ms of silence in the announced format: 16000 samples a second, two
  // bytes each, one channel. They travel in a single frame that is already marked as the last
  // (0x22).
  EXPECT_EQ(gzip_decompress(connection.frames[1].substr(8)), std::string(3200, '\0'));
}

// A reply that is no error frame proves the key was accepted, so three stray bytes, a close or a
// dropped connection after the audio all pass. An error frame, silence and a failed upgrade do
// not.
TEST_F(VolcProbeTest, Outcomes) {
  auto answer = [](std::vector<MockWsAction> actions) {
    MockWsScript script;
    script.on_last_audio = std::move(actions);
    return script;
  };
  MockWsScript refuse;
  refuse.upgrade = MockWsScript::Upgrade::refuse;
  MockWsScript stall;
  stall.upgrade = MockWsScript::Upgrade::stall;
  // An error header of 9 bytes, too short to hold a text, so the probe falls back to its general
  // message.
  std::string short_error("\x11\xF0\x00\x00\x00\x00\x00\x01\x00", 9);
  struct Case {
    const char* name;
    MockWsScript script;
    std::string error;  // empty: success
  };
  // The 5s in the stalled text is fixed wording; the limits set in options are much shorter.
  const Case cases[] = {
      {"ordinary frame", answer({MockWsAction::binary(test::server_result_frame("{}", 1))}), ""},
      {"short binary", answer({MockWsAction::binary("abc")}), ""},
      {"close right away", answer({MockWsAction::of(Kind::close)}), ""},
      {"dropped", answer({MockWsAction::of(Kind::drop)}), ""},
      {"error frame with gzip text", answer({MockWsAction::binary(test::server_error_frame("invalid key", true))}),
       "invalid key"},
      {"short error frame", answer({MockWsAction::binary(short_error)}), "鉴权或资源包错误"},
      {"blank error text", answer({MockWsAction::binary(test::server_error_frame("  ", false))}), "鉴权或资源包错误"},
      {"silent service", MockWsScript{}, "等待豆包语音首帧超时"},
      {"refused upgrade", refuse, "握手失败：服务端拒绝了连接（HTTP 403）"},
      {"stalled upgrade", stall, "连接豆包语音服务超时（5s）"},
  };
  for (const auto& c : cases) {
    server.enqueue(c.script);
    auto result = probe("key");
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
    } else {
      ASSERT_FALSE(result) << c.name;
      // Compared as a prefix, since a message may go on with further detail.
      EXPECT_EQ(result.error().substr(0, c.error.size()), c.error) << c.name << ": " << result.error();
    }
  }
}

TEST_F(VolcProbeTest, RefusedBeforeAnyTraffic) {
  struct Case {
    const char* name;
    std::string key, url, error;
  };
  // The literal "ab\x01" "cd" is in two pieces because a hex escape swallows every hex digit after
  // it, and c and d are hex digits.
  const Case cases[] = {
      {"no key", " \u3000", "", kVolcProbeNoKey},
      {"line break in the key", "ab\ncd", "", "API Key 包含非法字符"},
      {"DEL in the key", "ab\x7f", "", "API Key 包含非法字符"},
      {"escape in the key", "ab\x1b[0mcd", "", "API Key 包含非法字符"},
      {"other C0 control in the key", "ab\x01" "cd", "", "API Key 包含非法字符"},
      {"not a WebSocket URL", "key", "https://127.0.0.1/x", "无效地址："},
  };
  for (const auto& c : cases) {
    auto result = probe(c.key, c.url);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().substr(0, c.error.size()), c.error) << c.name;
  }
  // Checked once after the loop: none of the rows above may have opened a connection.
  EXPECT_TRUE(server.connections().empty());
}

TEST_F(VolcProbeTest, PingIsTheServicesFirstWord) {
  // The library answers pings by itself; a probe that waited for a data message would time
  // out here, long before the delayed frame.
  MockWsScript script;
  script.on_last_audio = {MockWsAction::of(Kind::ping),
                          MockWsAction::binary(test::server_error_frame("too late", true), 3s)};
  server.enqueue(script);
  auto result = probe("key");
  EXPECT_TRUE(result) << result.error();
}

// The hot word count is capped at 65, the number a request carries: 200 is shown as 65, while 12
// stays 12.
TEST(VolcProbeText, CountsAndMilliseconds) {
  EXPECT_EQ(volc_probe_success_text(123, 200),
            "⚡ 实测通过（volc.seedasr.sauc.duration）：国内直连握手+首帧 123ms · 已挂载 65 个专属热词");
  EXPECT_EQ(volc_probe_success_text(9, 12),
            "⚡ 实测通过（volc.seedasr.sauc.duration）：国内直连握手+首帧 9ms · 已挂载 12 个专属热词");
  EXPECT_EQ(volc_probe_banner_text(87), "⚡ 豆包 Seed-ASR 2.0 连通成功：首帧 87ms");
}

}  // namespace
}  // namespace vl::volc
