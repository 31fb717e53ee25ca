/*
 * Plays scripted WebSocket sessions from coroutines on one thread. Each accepted connection takes
 * the next script, does a TLS handshake if a certificate is configured, has its upgrade request
 * read and recorded, and is then stalled, refused or upgraded. Once upgraded it runs the opening
 * actions, then reads messages and runs the actions tied to them until either side ends it.
 * Scripts and recordings are shared with the test's threads under one mutex, and waiters are
 * notified after each change to a recording.
 */
#include "support/mock_ws_server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace vl::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Makes an operation hand back its error as a value instead of throwing, so a lost client ends a
// coroutine quietly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Expects a lower-case name, as serve_on() stores them; a missing header and an empty one both
// give "".
std::string MockWsConnection::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return {};
}

bool MockWsConnection::has_header(std::string_view lower_name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower_name; });
}

struct MockWsServer::Impl {
  MockWsOptions options;
  // Set only when a certificate file was given; whether it holds a value decides between wss and
  // ws.
  std::optional<asio::ssl::context> tls;
  // Declared before the acceptor, which is built on it and so must be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Guards the scripts, their index, the recordings and the stopped flag.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<MockWsScript> scripts;
  size_t next = 0;  // the script of the next connection; the last one repeats
  // Only ever appended to, so an index into it stays good for a connection's whole life.
  std::vector<MockWsConnection> recorded;
  bool stopped = false;
  uint16_t port = 0;

  MockWsScript next_script() {
    std::lock_guard lock(mutex);
    if (scripts.empty()) return {};
    // With two scripts, next runs 0, 1, 2 and the index 0, 1, 1.
    return scripts[std::min(next++, scripts.size() - 1)];
  }

  // Changes one recording under the lock, then wakes the waiters. It takes an index, not a
  // reference, because another connection's push_back can move the elements.
  template <class F>
  void record(size_t index, F&& change) {
    {
      std::lock_guard lock(mutex);
      change(recorded[index]);
    }
    changed.notify_all();
  }

  asio::awaitable<void> pause(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(kTuple);
  }

  // Waits until the server stops.
  asio::awaitable<void> forever() {
    // Nothing cancels this timer: when the server stops, the coroutine stays suspended here and
    // the code after the call does not run.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await timer.async_wait(kTuple);
  }

  // Runs the actions; false when the connection is over (closed, dropped or deaf).
  template <class Ws>
  asio::awaitable<bool> run(Ws& ws, const std::vector<MockWsAction>& actions) {
    using Kind = MockWsAction::Kind;
    for (const auto& action : actions) {
      // The delay comes before the action, for every kind.
      co_await pause(action.delay);
      switch (action.kind) {
        case Kind::binary:
        case Kind::text: {
          // The message type is a setting of the stream, so it is set again before each write.
          ws.binary(action.kind == Kind::binary);
          auto [error, n] = co_await ws.async_write(asio::buffer(action.bytes), kTuple);
          if (error) co_return false;
          break;
        }
        case Kind::ping: {
          // The client's pong is only taken in by a later read, so this does not wait for it.
          auto [error] = co_await ws.async_ping({}, kTuple);
          if (error) co_return false;
          break;
        }
        case Kind::close:
          // Sends a close frame and waits for the client's; messages that arrive in between are
          // discarded, not recorded.
          co_await ws.async_close(websocket::close_code::normal, kTuple);
          co_return false;
        case Kind::drop: {
          boost::system::error_code ignored;
          // Goes straight to the TCP socket, so the client gets neither a WebSocket close frame
          // nor a TLS shutdown.
          beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
          beast::get_lowest_layer(ws).close();
          co_return false;
        }
        case Kind::deaf:
          // With no read pending, the client's pings and close frames go unanswered while the
          // connection stays open.
          co_await forever();
          co_return false;
        case Kind::close_and_stay:
        case Kind::huge_frame: {
          // Written under the WebSocket layer, so nothing waits for the client's answer.
          const std::string raw = action.kind == Kind::close_and_stay
                                      ? std::string("\x88\x00", 2)
                                      : std::string("\x82\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10);
          // next_layer() is the TLS stream under wss, so these bytes are still encrypted there.
          // The explicit lengths above keep the zero byte, at which a plain C string would end.
          co_await asio::async_write(ws.next_layer(), asio::buffer(raw), kTuple);
          co_await forever();
          co_return false;
        }
      }
    }
    // An empty list also ends here, so a script without actions keeps the connection open.
    co_return true;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // Taken before the handshake, so a connection that fails TLS or never sends a request still
    // uses up a script.
    MockWsScript script = next_script();
    if (!tls) {
      co_await serve_on(beast::tcp_stream(std::move(socket)), std::move(script), std::nullopt);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (handshake_error) co_return;
    std::optional<std::string> server_name;
    // Null when the client named no server, which leaves server_name unset. The text belongs to
    // the TLS session, so it is copied before the stream is moved on.
    if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) server_name = name;
    co_await serve_on(std::move(stream), std::move(script), std::move(server_name));
  }

  // One body for plain and TLS streams. It reads the upgrade request itself rather than leaving
  // that to the WebSocket layer, so refused and stalled attempts are recorded too.
  template <class Stream>
  asio::awaitable<void> serve_on(Stream stream, MockWsScript script, std::optional<std::string> server_name) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, n] = co_await http::async_read(stream, buffer, request, kTuple);
    if (read_error) co_return;
    size_t index = 0;
    {
      std::lock_guard lock(mutex);
      MockWsConnection connection;
      connection.server_name = std::move(server_name);
      connection.target = std::string(request.target());
      for (const auto& field : request) {
        connection.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
      }
      recorded.push_back(std::move(connection));
      // Read under the same lock as the push_back, or another connection's entry could be the last
      // one.
      index = recorded.size() - 1;
    }
    changed.notify_all();

    if (script.upgrade == MockWsScript::Upgrade::stall) {
      co_await forever();
      co_return;
    }
    if (script.upgrade == MockWsScript::Upgrade::refuse) {
      http::response<http::string_body> response{static_cast<http::status>(script.refuse_status), 11};
      response.body() = "refused";
      // Sets the Content-Length from the body, 7 for "refused".
      response.prepare_payload();
      co_await http::async_write(stream, response, kTuple);
      boost::system::error_code ignored;
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
      record(index, [](auto& c) { c.ended = true; });
      co_return;
    }

    websocket::stream<Stream> ws(std::move(stream));
    // Uses the request already read. If the upgrade fails the coroutine returns and the recording
    // is not marked as ended.
    auto [accept_error] = co_await ws.async_accept(request, kTuple);
    if (accept_error) co_return;
    // Runs to its end before the first read, so what the client sends meanwhile is recorded only
    // afterwards.
    bool open = co_await run(ws, script.on_open);
    // Counts binary messages only, from 1, so the key 1 in after_frame means after the first one.
    size_t frames = 0;
    while (open) {
      beast::flat_buffer message;
      auto [error, size] = co_await ws.async_read(message, kTuple);
      if (error) {
        // True only for a proper WebSocket close; a connection that simply breaks gives another
        // error and leaves close_received false.
        bool closed = error == websocket::error::closed;
        record(index, [closed](auto& c) { c.close_received = closed; });
        break;
      }
      if (!ws.got_binary()) {
        record(index, [](auto& c) { ++c.text_messages; });
        continue;
      }
      std::string bytes = beast::buffers_to_string(message.data());
      // Looks at the low four bits of the second byte, which must equal 2: 0x22 matches, 0x20 and
      // 0x23 do not. A message under two bytes never matches.
      bool last_audio = bytes.size() >= 2 && (static_cast<uint8_t>(bytes[1]) & 0x0F) == 2;
      // Recorded before any reaction is sent, so a test that has received the reply will find the
      // frame here.
      record(index, [&](auto& c) { c.frames.push_back(bytes); });
      ++frames;
      if (auto it = script.after_frame.find(frames); it != script.after_frame.end()) {
        open = co_await run(ws, it->second);
      }
      // Comes after the actions for the frame's number and is skipped if they ended the
      // connection. It runs again for each matching frame.
      if (open && last_audio) open = co_await run(ws, script.on_last_audio);
    }
    record(index, [](auto& c) { c.ended = true; });
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kTuple);
      if (error) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

MockWsServer::MockWsServer() : MockWsServer(MockWsOptions{}) {}

// An unusable certificate, key or address throws from here, before the thread exists. The port is
// read back after the bind because the configured one may be 0, which lets the system choose.
MockWsServer::MockWsServer(MockWsOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->options.cert_file.empty()) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->options.cert_file);
    impl_->tls->use_private_key_file(impl_->options.key_file, asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address(impl_->options.address), impl_->options.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The thread holds its own share of Impl, which therefore outlives run().
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

MockWsServer::~MockWsServer() { stop(); }

uint16_t MockWsServer::port() const { return impl_->port; }

std::string MockWsServer::url(std::string_view path) const {
  const std::string& address = impl_->options.address;
  // An IPv6 address needs brackets to set its colons apart from the port's: "::1" gives "[::1]:"
  // and then the port.
  return url_for_host(address.find(':') == std::string::npos ? address : "[" + address + "]", path);
}

// Lets a test connect by a name instead of the bound address. Host and path are joined as given,
// so an IPv6 host must bring its brackets and a path its leading slash.
std::string MockWsServer::url_for_host(std::string_view host, std::string_view path) const {
  return std::string(impl_->tls ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port()) +
         std::string(path);
}

void MockWsServer::enqueue(MockWsScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back(std::move(script));
}

std::vector<MockWsConnection> MockWsServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

// `done` is called with the mutex held, so calling connections() from it would deadlock.
bool MockWsServer::wait_for(const std::function<bool(const std::vector<MockWsConnection>&)>& done,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->recorded); });
}

void MockWsServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // Close the acceptor on the server's thread before it stops, so nothing is left listening.
  std::promise<void> closed;
  // Capturing `closed` by reference works because this function waits for it before returning.
  asio::post(impl_->io, [this, &closed] {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    closed.set_value();
  });
  // Must come before io.stop(): a stopped context might never run the handler, and this wait would
  // not end. For the same reason stop() must not be called on the server's own thread.
  closed.get_future().wait();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace vl::test
