// Transfers that fail reach the user in Chinese: the common causes by name, everything else
// as a general network failure, never the library's English; the host and the library's
// own words stay in the detail for the log.
#include "common/curl_failure.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/http.hpp"
#include "support/mock_http_server.hpp"
#include "support/mock_ws_server.hpp"
#include "support/test_ca.hpp"

namespace vl {
namespace {

using namespace std::chrono_literals;

TEST(CurlFailure, CommonCausesAreNamed) {
  struct Case {
    const char* name;
    // The result also depends on the socket error: CURLE_COULDNT_CONNECT with ECONNREFUSED reads
    // "服务器拒绝连接", while the same code with 0, no known cause, falls back to "无法连接到服务器".
    CURLcode code;
    long os_errno;
    std::string text;
  };
  const Case cases[] = {
      {"host not found", CURLE_COULDNT_RESOLVE_HOST, 0, "找不到服务器（域名无法解析），请检查网络连接"},
      {"proxy not found", CURLE_COULDNT_RESOLVE_PROXY, 0, "找不到代理服务器（域名无法解析），请检查代理设置"},
      {"connection refused", CURLE_COULDNT_CONNECT, ECONNREFUSED, "服务器拒绝连接"},
      {"network unreachable", CURLE_COULDNT_CONNECT, ENETUNREACH, "网络不可达，请检查网络连接"},
      {"host unreachable", CURLE_COULDNT_CONNECT, EHOSTUNREACH, "无法到达服务器（主机不可达）"},
      {"connect timed out in the kernel", CURLE_COULDNT_CONNECT, ETIMEDOUT, "连接服务器超时"},
      {"cannot connect, cause unknown", CURLE_COULDNT_CONNECT, 0, "无法连接到服务器"},
      {"timed out", CURLE_OPERATION_TIMEDOUT, 0, "网络请求超时"},
      {"certificate refused", CURLE_PEER_FAILED_VERIFICATION, 0, "服务器证书未通过验证（证书无效、已过期或与域名不符）"},
      {"TLS handshake failed", CURLE_SSL_CONNECT_ERROR, 0, "TLS 安全连接建立失败"},
      {"reset during the TLS handshake", CURLE_SSL_CONNECT_ERROR, ECONNRESET, "连接被服务器重置"},
      {"reset while receiving", CURLE_RECV_ERROR, ECONNRESET, "连接被服务器重置"},
      {"reset while sending", CURLE_SEND_ERROR, EPIPE, "连接被服务器重置"},
      {"receive failed otherwise", CURLE_RECV_ERROR, 0, "接收数据时连接中断"},
      {"nothing came back", CURLE_GOT_NOTHING, 0, "服务器关闭了连接，未返回任何数据"},
      {"body cut short", CURLE_PARTIAL_FILE, 0, "连接提前关闭，数据未传完"},
      {"anything else", CURLE_LDAP_CANNOT_BIND, 0, "网络请求失败（libcurl 错误码 38）"},
  };
  for (const auto& c : cases) EXPECT_EQ(curl_failure_text(c.code, c.os_errno), c.text) << c.name;
}

// A TCP socket bound to a free port on 127.0.0.1; the port comes back in `port`.
int bound_loopback_socket(int& port) {
  // The zeroed sin_port asks the kernel to pick a free port, so test runs side by side don't
  // collide. The caller owns the returned descriptor.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // getsockname reads the capacity from length and overwrites address with the port really chosen.
  // sin_port is in network byte order, hence ntohs below.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// A port on this machine that nobody listens on.
int closed_port() {
  // The socket is bound but never put into listening, then closed, so a connection to its port is
  // answered with a refusal.
  int port = 0;
  ::close(bound_loopback_socket(port));
  return port;
}

// Accepts one connection, reads the request and resets the connection (RST, not FIN).
class ResettingServer {
 public:
  ResettingServer() : fd_(bound_loopback_socket(port_)) {
    ::listen(fd_, 1);
    thread_ = std::jthread([this] {
      int client = ::accept(fd_, nullptr, nullptr);
      // A negative result is also how the thread ends when no client came and the destructor shut
      // the socket down.
      if (client < 0) return;
      char buffer[4096];
      (void)::recv(client, buffer, sizeof buffer, 0);
      // Lingering switched on with a time of 0 makes close drop the connection with an RST; a
      // plain close after the request was read would send a FIN, which is another failure to the
      // client.
      linger hard{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(client);
    });
  }
  ~ResettingServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes an accept still waiting
    // The thread uses fd_ in accept, so it must have ended before the descriptor is closed and its
    // number can be reused.
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  // Must stay declared before fd_: members are initialized in this order, and fd_'s initializer
  // writes the port here. The other way round, the = 0 would wipe it.
  int port_ = 0;
  int fd_;
  std::jthread thread_;
};

// The same causes met for real, through the program's HTTP client.
TEST(CurlFailure, RealTransfersSayWhatWentWrong) {
  // The process id keeps test programs running at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("vl-curl-failure-" + std::to_string(::getpid()));
  const auto certificates = test::make_test_certificates(dir);
  test::MockWsServer untrusted{{"127.0.0.1", certificates.cert_file.string(), certificates.key_file.string()}};
  test::MockHttpServer silent;
  auto stall = test::MockResponse::text(200, "x");
  // The response never finishes, so the transfer can end only through the request's own time-out.
  stall.end = test::MockResponse::End::stall;
  silent.on("GET", "/", {stall});
  ResettingServer resetting;
  struct Case {
    const char* name;
    std::string url;
    std::string text;
    std::string host_in_detail;
  };
  // Names under .invalid are reserved and never resolve, so that row needs no outside server.
  const Case cases[] = {
      {"nobody listening", "http://127.0.0.1:" + std::to_string(closed_port()) + "/", "服务器拒绝连接", "127.0.0.1"},
      {"no such host", "http://vocalith-test.invalid/", "找不到服务器（域名无法解析），请检查网络连接",
       "vocalith-test.invalid"},
      {"server never answers", silent.base_url() + "/", "网络请求超时", "127.0.0.1"},
      {"connection reset", "http://127.0.0.1:" + std::to_string(resetting.port()) + "/", "连接被服务器重置",
       "127.0.0.1"},
      {"certificate nobody vouches for", "https://127.0.0.1:" + std::to_string(untrusted.port()) + "/",
       "服务器证书未通过验证（证书无效、已过期或与域名不符）", "127.0.0.1"},
  };
  // A direct connection keeps a proxy set on the machine from answering in the servers' place. The
  // client gets no extra certificate authority, so the test certificate stays unknown to it.
  auto client = HttpClient::build({.connect_timeout = 5000ms, .proxy = ProxyMode::direct});
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 1000 ms limit keeps the stalled row short. The query is added to each URL so that the
    // check on the detail has something to find if it leaks.
    auto result = client->perform({.url = c.url + "?key=secret", .timeout = 1000ms});
    // Ends the test on an unexpected success, since there would be no error to read below.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.text);
    EXPECT_TRUE(result.error().detail.starts_with(c.host_in_detail + ": ")) << result.error().detail;
    EXPECT_EQ(result.error().detail.find("secret"), std::string::npos) << "the query never reaches the log";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vl
