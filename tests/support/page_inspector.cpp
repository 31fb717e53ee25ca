/*
 * Drives one page through the inspector's WebSocket, giving callers blocking calls on top of
 * asynchronous Beast operations. The constructor polls the HTTP list of targets until the page's
 * row appears, then opens the socket path found there; a failure stays in error_, which evaluate
 * returns before sending anything. evaluate goes through Impl::call, which wraps a command for the
 * page's target and reads on until the answer with its id arrives; invoke builds on evaluate. A
 * deadline that passes during an operation closes the connection, so later calls fail too.
 */
#include "support/page_inspector.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

namespace vl::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

uint16_t PageInspector::free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

struct PageInspector::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  std::string target;  // the page inside the inspected view, once it is announced
  // Inner and outer messages share this counter, so a call uses two ids: the first call takes 1
  // and 2, the next 3 and 4.
  int next_id = 1;

  // Runs one asynchronous operation until it completes or the deadline passes (then the
  // connection is dropped and the operation ends as cancelled).
  template <class Start>
  beast::error_code run(Start start, Clock::time_point deadline) {
    // The handler writes to these two locals by reference, so run must not return before the
    // handler has been called.
    beast::error_code result;
    bool done = false;
    start([&](beast::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    // A context that ran out of work stays stopped; without the restart the next operation would
    // make no progress.
    io.restart();
    while (!done && io.run_one_until(deadline) > 0) {
    }
    if (!done) {
      beast::error_code ignored;
      // Closing the socket makes the pending operation complete with an error, and io.run() then
      // delivers its handler while the locals here and the caller's buffer still exist.
      beast::get_lowest_layer(ws).close(ignored);
      io.restart();
      io.run();
      return asio::error::timed_out;
    }
    return result;
  }

  std::expected<json, std::string> read(Clock::time_point deadline) {
    beast::flat_buffer buffer;
    if (auto ec = run([&](auto handler) { ws.async_read(buffer, handler); }, deadline))
      return std::unexpected("inspector read: " + ec.message());
    auto message = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (message.is_discarded()) return std::unexpected(std::string("inspector sent no JSON"));
    return message;
  }

  std::expected<void, std::string> send(const json& message, Clock::time_point deadline) {
    // Must outlive the write, which refers to this memory; run returns only after the write's
    // handler has run.
    const std::string text = message.dump();
    if (auto ec = run([&](auto handler) { ws.async_write(asio::buffer(text), handler); }, deadline))
      return std::unexpected("inspector write: " + ec.message());
    return {};
  }

  // Reads until the page's target is announced; other messages are of no interest.
  std::expected<void, std::string> await_target(Clock::time_point deadline) {
    while (target.empty()) {
      auto message = read(deadline);
      if (!message) return std::unexpected(message.error());
      if (message->value("method", "") == "Target.targetCreated") {
        const auto& info = (*message)["params"]["targetInfo"];
        if (info.value("type", "") == "page") target = info.value("targetId", "");
      }
    }
    return {};
  }

  // One protocol command sent to the page; its answer's `result`, or its error.
  std::expected<json, std::string> call(const std::string& method, json params, Clock::time_point deadline) {
    if (auto ready = await_target(deadline); !ready) return std::unexpected(ready.error());
    const int id = next_id++;
    const json inner = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    const json outer = {{"id", next_id++},
                        {"method", "Target.sendMessageToTarget"},
                        {"params", {{"targetId", target}, {"message", inner.dump()}}}};
    if (auto sent = send(outer, deadline); !sent) return std::unexpected(sent.error());
    // Skips whatever else arrives meanwhile, such as the reply to the outer message. Ids start at
    // 1, so an answer without an id reads as 0 and does not match.
    for (;;) {
      auto message = read(deadline);
      if (!message) return std::unexpected(message.error());
      if (message->value("method", "") != "Target.dispatchMessageFromTarget") continue;
      // The page's answer is itself JSON text inside a string, hence the second parse.
      auto answer = json::parse((*message)["params"].value("message", ""), nullptr, false);
      if (!answer.is_object() || answer.value("id", 0) != id) continue;
      if (answer.contains("error")) return std::unexpected(method + ": " + answer["error"].dump());
      return answer["result"];
    }
  }
};

namespace {

// The socket path of the page at `page_url` in the inspector's list of targets, or empty.
std::string socket_path(asio::io_context& io, uint16_t port, const std::string& page_url) {
  beast::error_code ec;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  http::request<http::empty_body> request{http::verb::get, "/", 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  http::write(socket, request, ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response, ec);
  if (ec && ec != http::error::end_of_stream) return {};
  // Each target is a row naming its address, then a button opening its socket.
  const std::string& page = response.body();
  // The angle brackets make the match cover an element's whole text: an address ending in /a does
  // not match a row whose address ends in /ab.
  const auto row = page.find(">" + page_url + "<");
  if (row == std::string::npos) return {};
  const auto start = page.find("/socket/", row);
  const auto end = page.find('\'', start);
  if (start == std::string::npos || end == std::string::npos) return {};
  return page.substr(start, end - start);
}

}  // namespace

PageInspector::PageInspector(uint16_t port, const std::string& page_url, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  const auto deadline = Clock::now() + timeout;
  std::string path;
  // An empty path means either that the program does not listen yet or that the page is not listed
  // yet, and both are retried. The time is checked after an attempt, so even a zero timeout gets
  // one.
  while ((path = socket_path(impl_->io, port, page_url)).empty()) {
    if (Clock::now() > deadline) {
      error_ = "the program's inspector on port " + std::to_string(port) + " offers no page " + page_url;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  beast::error_code ec;
  impl_->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (!ec) ec = impl_->run([&](auto handler) { impl_->ws.async_handshake("127.0.0.1:" + std::to_string(port), path, handler); },
                           deadline);
  if (ec) error_ = "inspector connection: " + ec.message();
}

// Closes the TCP socket without a WebSocket Close exchange, so destruction does not wait for the
// program; an error, as when the connection was never made, is ignored.
PageInspector::~PageInspector() {
  beast::error_code ignored;
  impl_->ws.next_layer().close(ignored);
}

// Evaluates first and follows a promise with a second command under the same deadline. Only the
// promise's result is requested by value: 1 + 1 gives 2 and a promise of {a: 1} gives that object,
// but a bare {a: 1} comes back as a remote reference and ends in the last error.
std::expected<json, std::string> PageInspector::evaluate(const std::string& expression,
                                                         std::chrono::milliseconds timeout) {
  if (!error_.empty()) return std::unexpected(error_);
  const auto deadline = Clock::now() + timeout;
  auto value = impl_->call("Runtime.evaluate", {{"expression", expression}}, deadline);
  if (!value) return value;
  if (!(*value)["result"].value("objectId", "").empty() && (*value)["result"].value("className", "") == "Promise") {
    value = impl_->call("Runtime.awaitPromise",
                        {{"promiseObjectId", (*value)["result"]["objectId"]}, {"returnByValue", true}}, deadline);
    if (!value) return value;
  }
  // Checked after the promise step, so a rejected promise is reported like a thrown exception.
  if (value->value("wasThrown", false))
    return std::unexpected((*value)["result"].value("description", (*value)["result"].dump()));
  const auto& result = (*value)["result"];
  if (result.contains("value")) return result["value"];
  if (result.value("type", "") == "undefined" || result.value("subtype", "") == "null") return json(nullptr);
  return std::unexpected("a value that does not travel as JSON: " + result.dump());
}

// Builds the call as source text; dumping the name and arguments as JSON escapes quotes in them
// and yields valid script literals.
std::expected<json, std::string> PageInspector::invoke(const std::string& command, const json& args,
                                                       std::chrono::milliseconds timeout) {
  // A rejection carries the command's error text; it comes back as a value so it is told
  // apart from a failure of the script itself.
  const std::string script = "window.__VOCALITH_IPC__.invoke(" + json(command).dump() + ", " + args.dump() +
                             ").then((v) => ({ok: true, v: v === undefined ? null : v}), (e) => ({ok: false, v: String(e)}))";
  auto outcome = evaluate(script, timeout);
  if (!outcome) return std::unexpected("the script: " + outcome.error());
  if (!outcome->value("ok", false)) return std::unexpected(outcome->value("v", std::string("?")));
  return (*outcome)["v"];
}

}  // namespace vl::test
