/*
 * Serves scripted HTTP answers from coroutines that all run on one thread: an accept loop spawns a
 * coroutine per connection, which reads a request, picks its answer, records the request and only
 * then writes the answer. Routes, queue, recordings and the connection count are shared with the
 * test's threads under one mutex, and a condition variable wakes waiters after each recording. The
 * constructor listens before it starts the thread; stopping joins the thread before it destroys
 * the context the coroutines live in.
 */
#include "support/mock_http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace vl::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// The comparison is exact and serve() stores names lower-cased, so "Content-Type" finds nothing
// where "content-type" does.
std::string RecordedRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return {};
}

// Tells a header sent with an empty value from a missing one, which header() cannot.
bool RecordedRequest::has_header(std::string_view lower_name) const {
  return std::ranges::any_of(headers, [&](const auto& h) { return h.first == lower_name; });
}

MockResponse MockResponse::sse(std::vector<MockChunk> chunks, End end) {
  MockResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.chunks = std::move(chunks);
  // Without this an empty chunk list would make answer() send Content-Length: 0 instead of an
  // open-ended stream.
  r.chunked = true;
  r.end = end;
  return r;
}

MockResponse MockResponse::json(int status, std::string body) {
  MockResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

MockResponse MockResponse::text(int status, std::string body) {
  MockResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

struct MockHttpServer::Impl {
  struct Route {
    std::string method;
    std::string path;
    std::vector<MockResponse> responses;
    size_t next = 0;
  };

  // Owned by pointer so that stop() can destroy them, and with them every pending
  // coroutine and its socket, while the recordings stay readable.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  // Built on *io, so it has to be destroyed before it; the declaration order and stop() both see
  // to that.
  std::unique_ptr<tcp::acceptor> acceptor = std::make_unique<tcp::acceptor>(*io);
  std::thread thread;
  // Written once before the thread starts, so it is read without the lock.
  uint16_t port = 0;

  // Guards the routes, the queue, the recordings, the connection count and the stopped flag.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Route> routes;
  std::vector<MockResponse> queue;
  // Index of the next unused queue entry; used entries stay in the vector.
  size_t queue_next = 0;
  std::vector<RecordedRequest> recorded;
  size_t connections = 0;
  bool stopped = false;

  // Takes the first route in registration order that fits, then the queue, then a 404. It returns
  // a copy, so on() may replace a route while its answer is still being sent.
  MockResponse pick(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    std::string_view path = request.target;
    // "/a?x=1" becomes "/a"; without a '?' find gives npos and the whole target is kept.
    path = path.substr(0, path.find('?'));
    for (auto& route : routes) {
      if (route.path != path) continue;
      if (!route.method.empty() && route.method != request.method) continue;
      // A route registered with no responses leaves the request to the queue.
      if (route.responses.empty()) break;
      // With two responses, next runs 0, 1, 2 and the index 0, 1, 1, so the last one repeats.
      size_t i = std::min(route.next, route.responses.size() - 1);
      ++route.next;
      return route.responses[i];
    }
    if (queue_next < queue.size()) return queue[queue_next++];
    return MockResponse::text(404, "no scripted response");
  }

  static std::string reason(int status) {
    return std::string(http::obsolete_reason(static_cast<http::status>(status)));
  }

  // Writes the head ourselves so a script can send any header it likes, even wrong ones.
  static std::string head_of(const MockResponse& r, bool chunked, bool keep_alive) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason(r.status));
    for (const auto& [name, value] : r.headers) head += fmt::format("{}: {}\r\n", name, value);
    // Added without looking at the scripted headers, so a script that names its own Content-Length
    // sends both.
    if (chunked)
      head += "Transfer-Encoding: chunked\r\n";
    else
      head += fmt::format("Content-Length: {}\r\n", r.body.size());
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
  }

  asio::awaitable<void> wait(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Answers one request; false when the connection must not be used again.
  asio::awaitable<bool> answer(tcp::socket& socket, const MockResponse& r, bool head_only,
                               bool keep_alive) {
    co_await wait(r.delay);
    if (r.end == MockResponse::End::stall) {
      // Holds the connection open and silent until the server stops.
      asio::steady_timer timer(socket.get_executor(), std::chrono::hours(24));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return false;
    }
    // Any chunk selects chunked framing, and r.body is then not sent.
    bool chunked = r.chunked || !r.chunks.empty();
    co_await asio::async_write(socket, asio::buffer(head_of(r, chunked, keep_alive)),
                               asio::use_awaitable);
    // A HEAD answer carries the framing headers of the full answer but no body, and leaves the
    // connection usable whatever r.end says, stall aside.
    if (head_only) co_return keep_alive;
    if (!chunked) {
      std::string_view body = r.body;
      // The head has already announced the full size: an 11-byte body promises 11 and sends 5, so
      // the client sees it cut short.
      if (r.end == MockResponse::End::close_early) body = body.substr(0, body.size() / 2);
      co_await asio::async_write(socket, asio::buffer(body), asio::use_awaitable);
      // Any end but complete gives up the connection, so endless with a plain body sends that body
      // once and closes.
      co_return r.end == MockResponse::End::complete && keep_alive;
    }
    for (const auto& chunk : r.chunks) {
      co_await wait(chunk.delay);
      if (chunk.data.empty()) continue;  // an empty chunk would end the body
      // The size line is hexadecimal: 26 bytes of data are sent after "1a".
      std::string framed = fmt::format("{:x}\r\n", chunk.data.size()) + chunk.data + "\r\n";
      co_await asio::async_write(socket, asio::buffer(framed), asio::use_awaitable);
    }
    // Leaving out the zero-size chunk is what lets the client tell this from a finished body.
    if (r.end == MockResponse::End::close_early) co_return false;
    // Repeating needs a last chunk with data; otherwise the body ends in the normal way below.
    if (r.end == MockResponse::End::endless && !r.chunks.empty() && !r.chunks.back().data.empty()) {
      const MockChunk& last = r.chunks.back();
      const std::string framed = fmt::format("{:x}\r\n", last.data.size()) + last.data + "\r\n";
      for (;;) {
        co_await wait(last.delay);
        // The error comes back as a value here, since a client leaving is the expected way out of
        // this loop.
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(framed), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;  // the client has gone
      }
    }
    co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")),
                               asio::use_awaitable);
    co_return keep_alive;
  }

  // The coroutine owns its socket, so returning, or being destroyed while suspended, closes the
  // connection.
  asio::awaitable<void> serve(tcp::socket socket, size_t number) {
    // An instant service: no Nagle wait between the parts of an answer, and request bodies read
    // in large blocks rather than the parser's default 512 bytes at a time.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Kept across requests because a read may already have taken in bytes of the next one; the
    // parser is made anew since it handles a single message.
    beast::flat_buffer buffer;
    buffer.reserve(1u << 16);
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Allows bodies up to 64 MiB; a larger one fails the read and ends the connection
      // unrecorded.
      parser.body_limit(64u << 20);
      auto [ec, n] = co_await http::async_read(socket, buffer, parser,
                                               asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto& message = parser.get();
      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        std::string name(field.name_string());
        std::ranges::transform(name, name.begin(),
                               [](unsigned char c) { return std::tolower(c); });
        request.headers.emplace_back(std::move(name), std::string(field.value()));
      }
      request.body = message.body();
      request.connection = number;
      // Picked before the request is recorded, so a test that wakes on the recording and then
      // changes the script cannot alter this answer.
      MockResponse response = pick(request);
      bool keep_alive = message.keep_alive();
      bool head_only = message.method() == http::verb::head;
      {
        // The lock is released before the co_await below; held across it, it would block the other
        // connections and the test while an answer is delayed.
        std::lock_guard lock(mutex);
        recorded.push_back(std::move(request));
      }
      changed.notify_all();
      bool again = false;
      try {
        // Runs after the recording, so a request whose answer stalls can still be waited for.
        again = co_await answer(socket, response, head_only, keep_alive);
      } catch (const boost::system::system_error&) {
        again = false;  // the client went away mid-answer, as cancelling clients do
      }
      if (!again) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      size_t number;
      {
        std::lock_guard lock(mutex);
        number = ++connections;
      }
      // Each connection gets its own coroutine, so a stalled one does not hold up the next accept.
      asio::co_spawn(*io, serve(std::move(socket), number), asio::detached);
    }
  }
};

// Port 0 lets the system choose a free port, which is read back after the bind. Clients may
// connect as soon as this returns, because the socket listens before the thread runs.
MockHttpServer::MockHttpServer() : impl_(std::make_shared<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto& acceptor = *impl_->acceptor;
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  impl_->port = acceptor.local_endpoint().port();
  // Spawned before run() starts, which would return at once if it found no work.
  asio::co_spawn(*impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io->run(); });
}

MockHttpServer::~MockHttpServer() { stop(); }

uint16_t MockHttpServer::port() const { return impl_->port; }

std::string MockHttpServer::base_url() const {
  return fmt::format("http://127.0.0.1:{}", impl_->port);
}

void MockHttpServer::on(std::string method, std::string path, std::vector<MockResponse> responses) {
  std::lock_guard lock(impl_->mutex);
  // Compares method and path before they are moved from below. The match is exact, so "" and "GET"
  // on one path are two routes, and a replaced route moves to the end of the search order.
  std::erase_if(impl_->routes, [&](const auto& r) { return r.method == method && r.path == path; });
  impl_->routes.push_back({std::move(method), std::move(path), std::move(responses), 0});
}

void MockHttpServer::enqueue(MockResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(response));
}

// Returns a copy, as the server thread may append to the vector once the lock is released.
std::vector<RecordedRequest> MockHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

size_t MockHttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

size_t MockHttpServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

bool MockHttpServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

// `done` runs with the mutex held, so it must not call this server's locking methods such as
// requests(), which would deadlock. It is tried at once and again after each recording.
bool MockHttpServer::wait_for(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->recorded); });
}

void MockHttpServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // Makes run() return without waiting for pending timers or reads. The join must follow before
  // the resets, or the thread could still be using what they destroy.
  impl_->io->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Destroying the context destroys the suspended coroutines and so closes their sockets.
  impl_->acceptor.reset();
  impl_->io.reset();
}

}  // namespace vl::test
