// One WebSocket client connection (ws or wss) for the streaming service, in the shape the
// session and the key probe need: connect with one deadline for the whole set-up, send
// binary messages, read the next message, close. Every operation runs on the connection's
// strand (the executor given to connect); one read and one write may be in flight at once.
// TLS peers are verified against the system's roots (or the request's CA file) and the host
// name or IP address; an IP-literal host sends no server name (SNI), an IPv6 host goes into
// Host in brackets.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "audio/volc_asr/volc_resolve.hpp"

namespace vl::volc {

struct VolcConnectRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // added in this order
  std::chrono::milliseconds timeout{4000};                   // TCP + TLS + upgrade together
  // How long a Close we sent waits for the peer's answer before the socket is dropped.
  std::chrono::milliseconds close_wait{3000};
  // A PEM file whose certificates are the only trusted roots of this connection; empty: the
  // system's roots. Per connection, so no process-wide setting decides whom we trust.
  std::string ca_file;
  // The name look-up, run on a thread of its own and abandoned at the deadline; empty: the
  // system resolver. Tests put a slow one here.
  VolcResolveFn resolve;
  // The idle limit of every read: after half of it without a word from the peer a ping goes
  // out, and a peer that answers nothing at all by the end of it has lost the connection.
  // It also bounds the closing handshake a peer starts (its Close, or a frame we refuse)
  // when the peer then never lets the connection go.
  std::chrono::milliseconds idle_limit{6000};
};

struct VolcConnectError {
  enum class Kind { invalid_url, timeout, failed };
  Kind kind = Kind::failed;
  std::string message;  // the library's text for "…：{}"
};

struct VolcInbound {
  // ping: a ping arrived first (only when the read was asked to count pings). closed: the
  // peer's Close arrived (whether or not it let the connection go afterwards). timed_out:
  // the read's own limit, or the connection's idle limit, ran out.
  enum class Kind { binary, other, ping, closed, end, timed_out, error };
  Kind kind = Kind::end;
  std::string data;  // the message of a binary read, or the error text
};

// The URL's scheme, host, port and target; an error text when it is no ws/wss URL.
struct VolcUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query, "/" at least
};
std::expected<VolcUrl, std::string> parse_volc_url(std::string_view url);

class VolcSocket {
 public:
  // Opens the connection on `strand`; the result's failure kind tells time-out apart.
  static boost::asio::awaitable<std::expected<std::shared_ptr<VolcSocket>, VolcConnectError>> connect(
      boost::asio::any_io_executor strand, VolcConnectRequest request);
  ~VolcSocket();

  boost::asio::awaitable<std::expected<void, std::string>> send_binary(std::string bytes);
  // The next message; `limit` bounds the wait (the connection is unusable after timed_out).
  // With `pings_count`, a ping from the peer also ends the read (answered by the library as
  // always; the connection is then unusable for further reads). Only one read at a time.
  boost::asio::awaitable<VolcInbound> read(std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                           bool pings_count = false);
  // Sends Close without a code and waits at most close_wait for the answer; never fails.
  boost::asio::awaitable<void> close();
  // Drops the TCP connection at once, ending any read or write in flight. On the strand.
  void shut();

  struct Impl;
  explicit VolcSocket(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::volc
