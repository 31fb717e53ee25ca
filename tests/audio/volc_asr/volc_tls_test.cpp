// The streaming client and the key probe over wss against a local server whose certificate
// comes from a CA made for the test; the CA is named per connection, never process-wide.
#include <gtest/gtest.h>

#include <unistd.h>

#include "audio/engine/recording_state.hpp"
#include "audio/volc_asr/volc_probe.hpp"
#include "audio/volc_asr/volc_queue.hpp"
#include "audio/volc_asr/volc_session.hpp"
#include "support/mock_ws_server.hpp"
#include "support/test_ca.hpp"
#include "volc_test_support.hpp"

namespace vl::volc {
namespace {

using namespace std::chrono_literals;
using test::MockWsAction;
using test::MockWsScript;

// Runs the streaming client and the handshake probe against a mock TLS WebSocket server on a
// loopback address, then checks what that server recorded: the SNI name, the Host header and the
// key header. The certificate files are made once per process and shared by the tests: the servers
// load the certificate and its key, while a client learns of the CA only through the ca_file of
// its options. Each test queues the scripted reply before it connects, then blocks on the runtime
// until the client's coroutine ends.
struct Certificates {
  // The process id keeps test processes that run at the same time from sharing, or removing, one
  // another's directory. dir must stay declared before files, whose initialiser uses it.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vl-tls-" + std::to_string(::getpid()));
  test::TestCertificates files = test::make_test_certificates(dir);
  ~Certificates() { std::filesystem::remove_all(dir); }
};

// Built on the first call and removed when the static is destroyed at normal exit, so the paths
// stay valid for every fixture in between.
const Certificates& certificates() {
  static Certificates c;
  return c;
}

MockWsScript answering(std::string frame) {
  MockWsScript script;
  script.on_last_audio = {MockWsAction::binary(std::move(frame))};
  return script;
}

class VolcTlsTest : public ::testing::Test {
 protected:
  test::Runtime runtime;
  test::MockWsServer server{{"127.0.0.1", certificates().files.cert_file, certificates().files.key_file}};

  // run() blocks until the coroutine has ended, so url and options outlive it even if the probe
  // holds them by reference.
  std::expected<uint64_t, std::string> probe(const std::string& url, std::string ca_file) {
    VolcProbeOptions options{{}, 2000ms, 2000ms, 200ms};
    options.ca_file = std::move(ca_file);
    return runtime.run(volc_handshake_probe("key-1", url, options));
  }
};

TEST_F(VolcTlsTest, ProbeTrustsOnlyTheNamedCaAndSendsNoSniForAnAddress) {
  const std::string ca = certificates().files.ca_file;
  const std::string port = std::to_string(server.port());
  // server_name is the SNI value the server should see, with nullopt for none. It and host are
  // compared only when ok is true, error only when ok is false.
  struct Case {
    const char* name;
    std::string url, ca_file;
    bool ok;
    std::optional<std::string> server_name;
    std::string host;
    std::string error = "";
  };
  const Case cases[] = {
      {"IPv4 address: no SNI", server.url(), ca, true, std::nullopt, "127.0.0.1:" + port},
      {"host name: SNI", server.url_for_host("localhost"), ca, true, "localhost", "localhost:" + port},
      {"system roots do not know the test CA", server.url(), "", false, std::nullopt, "",
       "握手失败：服务器证书未通过验证（证书无效、已过期或与域名不符）"},
      {"unreadable CA file", server.url(), "/nonexistent/ca.pem", false, std::nullopt, "",
       "握手失败：无法读取 CA 证书文件 /nonexistent/ca.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(answering(test::server_result_frame("{}", 1)));
    // One server lives through the whole table, so a refused case is recognised by a count that
    // has not moved, not by an empty list.
    const size_t before = server.connections().size();
    auto result = probe(c.url, c.ca_file);
    // ASSERT ends the test on a mismatch, so error() below is read only from a failed result and
    // back() only after a successful probe.
    ASSERT_EQ(result.has_value(), c.ok) << (result ? "" : result.error());
    if (!c.ok) {
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(server.connections().size(), before) << "no request before the peer is trusted";
      continue;
    }
    auto connection = server.connections().back();
    EXPECT_EQ(connection.server_name, c.server_name);
    EXPECT_EQ(connection.header("host"), c.host);
    EXPECT_EQ(connection.header("x-api-key"), "key-1");
  }
}

// A plain TEST with its own server, because the fixture's server is bound to 127.0.0.1.
TEST(VolcTlsIpv6, AddressGoesIntoHostInBrackets) {
  test::Runtime runtime;
  test::MockWsServer server{{"::1", certificates().files.cert_file, certificates().files.key_file}};
  server.enqueue(answering(test::server_result_frame("{}", 1)));
  VolcProbeOptions options{{}, 2000ms, 2000ms, 200ms};
  options.ca_file = certificates().files.ca_file;
  ASSERT_EQ(server.url().substr(0, 12), "wss://[::1]:");
  auto result = runtime.run(volc_handshake_probe("key-1", server.url(), options));
  ASSERT_TRUE(result) << result.error();
  auto connection = server.connections().at(0);
  EXPECT_EQ(connection.header("host"), "[::1]:" + std::to_string(server.port()));
  // SNI carries DNS names only, so an IPv6 address must leave it out just as an IPv4 one does.
  EXPECT_EQ(connection.server_name, std::nullopt);
}

TEST_F(VolcTlsTest, StreamingSessionOverTls) {
  server.enqueue(answering(test::server_result_frame(test::result_json("你好。", true), 2)));
  auto context = make_volc_stream_context(nullptr);
  RecordingSlot recording;
  recording.state.recording = recording.state.streaming = true;
  std::vector<std::string> failures;
  std::mutex mutex;
  // The hooks may run on a runtime thread while the test thread is working, so each one locks
  // before it touches the shared state.
  VolcEngineHooks hooks{[&](const std::string& text, bool definite) {
                          std::lock_guard lock(recording.mutex);
                          return record_streamed_partial(recording.state, text, definite);
                        },
                        nullptr,
                        [&](const std::string& message) {
                          std::lock_guard lock(mutex);
                          failures.push_back(message);
                        }};
  VolcSessionOptions options{{}, 2000ms, 300ms};
  options.ca_file = certificates().files.ca_file;
  start_volc_stream(runtime.executor(), context, {server.url(), "secret-key", false, {}, {}}, hooks, options);
  std::vector<int16_t> audio(3200, 1000);
  queue_volc_audio(*context, audio);
  EXPECT_EQ(runtime.run(finish_volc_stream(context, 2000ms)).text, "你好。");

  // The final text alone does not show that the server has recorded the frames, so wait for at
  // least two before reading the connection.
  ASSERT_TRUE(server.wait_for([](const auto& c) { return !c.empty() && c[0].frames.size() >= 2; }));
  auto connection = server.connections().at(0);
  EXPECT_EQ(connection.header("x-api-key"), "secret-key");
  EXPECT_EQ(connection.server_name, std::nullopt);
  std::lock_guard lock(mutex);
  // front() is evaluated only when the check fails, which is when the vector has an element.
  EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace
}  // namespace vl::volc
