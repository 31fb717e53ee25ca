// An in-process WebSocket server for tests of the streaming recogniser: it listens on
// 127.0.0.1 on a free port, runs on its own thread, records every upgrade request and
// every message, and answers from a script (scripted frames, pings, text, silence, close,
// a dropped connection, a refused or stalled upgrade, a Close it never answers, a Close or
// an impossible frame after which it keeps the connection open). With a
// certificate it speaks wss and records the server name (SNI) each client asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl::test {

struct MockWsAction {
  enum class Kind {
    binary,  // send `bytes` as one binary message
    text,    // send `bytes` as one text message
    ping,    // send a ping
    close,   // send Close and wait for the answer
    drop,    // drop the TCP connection without a Close
    deaf,    // stop reading: a Close from the client is never answered
    close_and_stay,  // send Close, then neither read nor hang up
    huge_frame,      // announce a binary frame of 2^63 - 1 bytes, send none of it, stay
  };
  Kind kind = Kind::binary;
  std::string bytes;
  std::chrono::milliseconds delay{0};  // waited before the action

  static MockWsAction binary(std::string bytes, std::chrono::milliseconds delay = {}) {
    return {Kind::binary, std::move(bytes), delay};
  }
  static MockWsAction of(Kind kind, std::chrono::milliseconds delay = {}) { return {kind, {}, delay}; }
};

struct MockWsScript {
  enum class Upgrade { accept, refuse, stall };
  Upgrade upgrade = Upgrade::accept;
  int refuse_status = 403;
  std::vector<MockWsAction> on_open;  // right after the upgrade
  // After the n-th (1-based) binary message from the client has arrived.
  std::map<size_t, std::vector<MockWsAction>> after_frame;
  // After a binary message whose flags nibble (low half of byte 1) is 2: the last audio.
  std::vector<MockWsAction> on_last_audio;
};

struct MockWsConnection {
  std::optional<std::string> server_name;  // wss only: the SNI the client sent, if any
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::vector<std::string> frames;                           // binary messages received
  size_t text_messages = 0;
  bool close_received = false;  // the client sent Close (and it was answered)
  bool ended = false;           // the connection is over on the server's side

  std::string header(std::string_view lower_name) const;
  bool has_header(std::string_view lower_name) const;
};

struct MockWsOptions {
  std::string address = "127.0.0.1";  // "::1" for IPv6
  // PEM files of the server's certificate (chain) and key; both empty: plain ws.
  std::string cert_file;
  std::string key_file;
  uint16_t port = 0;  // 0: a free one
};

class MockWsServer {
 public:
  MockWsServer();  // plain ws on 127.0.0.1, listening on return
  explicit MockWsServer(MockWsOptions options);  // throws when the address or files are unusable
  ~MockWsServer();  // stops, dropping every connection
  MockWsServer(const MockWsServer&) = delete;
  MockWsServer& operator=(const MockWsServer&) = delete;

  uint16_t port() const;
  // "ws://127.0.0.1:<port><path>" ("wss" with a certificate; "[::1]" when bound there).
  std::string url(std::string_view path = "/api/v3/sauc/bigmodel_async") const;
  // The same with another host name for the same server (for example "localhost").
  std::string url_for_host(std::string_view host, std::string_view path = "/api/v3/sauc/bigmodel_async") const;

  // Connections take the scripts in order; the last one repeats. Without any, accept.
  void enqueue(MockWsScript script);

  std::vector<MockWsConnection> connections() const;
  // Waits until `done` holds for the recorded connections; false on time-out.
  bool wait_for(const std::function<bool(const std::vector<MockWsConnection>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  void stop();  // any thread; safe twice

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vl::test
