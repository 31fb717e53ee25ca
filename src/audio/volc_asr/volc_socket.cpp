// The only translation unit with Beast and TLS in it: it takes about a minute to compile,
// so the session and probe logic live elsewhere and reach the connection through
// VolcSocket.
#include "audio/volc_asr/volc_socket.hpp"

#include "audio/volc_asr/volc_resolve.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <variant>

namespace vl::volc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr size_t kMaxMessage = 16u << 20;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

// The system's roots, shared by every connection that names no CA file of its own.
std::shared_ptr<asio::ssl::context> system_tls_context() {
  static auto context = [] {
    auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return context;
}

std::expected<std::shared_ptr<asio::ssl::context>, std::string> tls_context_for(const std::string& ca_file) {
  if (ca_file.empty()) return system_tls_context();
  auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code error;
  c->load_verify_file(ca_file, error);
  if (error) {
    spdlog::info("volc connection: CA file {}: {}", ca_file, error.message());
    return std::unexpected("无法读取 CA 证书文件 " + ca_file);
  }
  c->set_verify_mode(asio::ssl::verify_peer);
  return c;
}

// The user's words for what ended or refused the connection; the library's own words go to
// the log, with the host when it is known. `status`: the answer to a declined upgrade.
std::string connection_error_text(const boost::system::error_code& error, std::string_view host,
                                  unsigned status = 0) {
  spdlog::info("volc connection: {}: {}", host.empty() ? "-" : host, error.message());
  if (error.category() == asio::error::get_ssl_category()) {
    if (ERR_GET_REASON(static_cast<unsigned long>(error.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED)
      return "服务器证书未通过验证（证书无效、已过期或与域名不符）";
    return "TLS 安全连接建立失败";
  }
  if (error == asio::ssl::error::stream_truncated) return "服务器断开了连接";
  if (error == websocket::error::upgrade_declined)
    return status != 0 ? fmt::format("服务端拒绝了连接（HTTP {}）", status) : std::string("服务端拒绝了连接");
  if (error == websocket::error::closed) return "连接已关闭";
  if (error == websocket::condition::handshake_failed) return "服务端的 WebSocket 握手响应无效";
  if (error == websocket::condition::protocol_violation) return "服务端发来的数据不符合 WebSocket 协议";
  if (error == beast::http::error::end_of_stream || error == beast::http::error::partial_message)
    return "服务器断开了连接";
  return socket_error_text(error);
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code error;
  asio::ip::make_address(host, error);
  return !error;
}

template <class Ws>
void set_headers(Ws& ws, const std::vector<std::pair<std::string, std::string>>& headers) {
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.insert(name, value);
  }));
}

template <class Ws>
void after_handshake(Ws& ws, const VolcConnectRequest& request) {
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = request.close_wait;  // also bounds a closing handshake we start
  // Without an idle limit a read waits for ever: on a peer that sent Close (or a frame too
  // big to take) and keeps the connection, the library waits for it to hang up. A quiet
  // but live peer answers the pings and is never cut off.
  timeouts.idle_timeout = request.idle_limit;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.read_message_max(kMaxMessage);
  ws.binary(true);
}

// What the writes of a connection met, for its reads. On the connection's strand.
// Beast reports its idle time-out to the first operation that looks after it has cut the
// connection, and that may be a write in flight rather than the read: the read then meets
// only a closed stream (operation_aborted) and learns the cause from here.
struct WriteRecord {
  bool timed_out = false;  // a write was told of the idle time-out
  std::string error;       // the first write error's text, if any
};

}  // namespace

struct VolcSocket::Impl {
  asio::any_io_executor strand;
  std::chrono::milliseconds close_wait{3000};
  std::shared_ptr<asio::ssl::context> tls_context;  // outlives the stream that uses it
  // Shared so that a timer's handler can hold the stream only as long as it exists.
  std::shared_ptr<PlainWs> plain;
  std::shared_ptr<TlsWs> tls;
  WriteRecord writes;

  beast::tcp_stream& lowest() {
    return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*tls);
  }
};

VolcSocket::VolcSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VolcSocket::~VolcSocket() = default;

std::expected<VolcUrl, std::string> parse_volc_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(std::string("不是有效的网址"));
  const auto& url = *parsed;
  VolcUrl out;
  std::string scheme(url.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return std::unexpected("不支持的协议「" + std::string(url.scheme()) + "」（只支持 ws 与 wss）");
  }
  out.host = url.host_address();
  if (out.host.empty()) return std::unexpected(std::string("缺少服务器地址"));
  out.port = url.has_port() ? std::string(url.port()) : (out.tls ? "443" : "80");
  out.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) out.target += "?" + std::string(url.encoded_query());
  return out;
}

asio::awaitable<std::expected<std::shared_ptr<VolcSocket>, VolcConnectError>> VolcSocket::connect(
    asio::any_io_executor strand, VolcConnectRequest request) {
  using Error = VolcConnectError;
  auto url = parse_volc_url(request.url);
  if (!url) co_return std::unexpected(Error{Error::Kind::invalid_url, url.error()});
  auto deadline = std::chrono::steady_clock::now() + request.timeout;

  // Name resolution is bounded by the same deadline; the stream's own expiry covers the rest.
  auto resolved = co_await resolve_until(strand, url->host, url->port, deadline, request.resolve);
  if (!resolved) co_return std::unexpected(Error{Error::Kind::timeout, "连接超时"});
  if (!*resolved) co_return std::unexpected(Error{Error::Kind::failed, resolved->error()});
  const VolcEndpoints endpoints = std::move(**resolved);

  auto impl = std::make_unique<Impl>();
  impl->strand = strand;
  impl->close_wait = request.close_wait;
  bool default_port = url->port == (url->tls ? "443" : "80");
  const bool ip_literal = is_ip_literal(url->host);
  std::string host_name = ip_literal && url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  std::string host_field = default_port ? host_name : host_name + ":" + url->port;
  websocket::response_type upgrade_answer;
  auto fail = [deadline, &url, &upgrade_answer](const boost::system::error_code& error) {
    // Beast reports an expired stream as timeout or, inside the upgrade, as a cancel.
    bool timed_out = error == beast::error::timeout || std::chrono::steady_clock::now() >= deadline;
    const std::string text = timed_out ? std::string("连接超时")
                                       : connection_error_text(error, url->host, upgrade_answer.result_int());
    return std::unexpected(Error{timed_out ? Error::Kind::timeout : Error::Kind::failed, text});
  };

  if (!url->tls) {
    impl->plain = std::make_shared<PlainWs>(strand);
    auto& ws = *impl->plain;
    beast::get_lowest_layer(ws).expires_at(deadline);
    auto [connect_error, endpoint] =
        co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return fail(connect_error);
    set_headers(ws, request.headers);
    auto [handshake_error] =
        co_await ws.async_handshake(upgrade_answer, host_field, url->target, asio::as_tuple(asio::use_awaitable));
    if (handshake_error) co_return fail(handshake_error);
    after_handshake(ws, request);
  } else {
    auto context = tls_context_for(request.ca_file);
    if (!context) co_return std::unexpected(Error{Error::Kind::failed, context.error()});
    impl->tls_context = std::move(*context);
    impl->tls = std::make_shared<TlsWs>(strand, *impl->tls_context);
    auto& ws = *impl->tls;
    auto& tls_stream = ws.next_layer();
    // A server name is a DNS name: an address literal is not sent (RFC 6066), and the
    // certificate is checked against the address instead.
    if (!ip_literal && !SSL_set_tlsext_host_name(tls_stream.native_handle(), url->host.c_str())) {
      co_return std::unexpected(Error{Error::Kind::failed, "TLS 安全连接建立失败"});
    }
    tls_stream.set_verify_callback(asio::ssl::host_name_verification(url->host));
    beast::get_lowest_layer(ws).expires_at(deadline);
    auto [connect_error, endpoint] =
        co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return fail(connect_error);
    auto [tls_error] =
        co_await tls_stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (tls_error) co_return fail(tls_error);
    set_headers(ws, request.headers);
    auto [handshake_error] =
        co_await ws.async_handshake(upgrade_answer, host_field, url->target, asio::as_tuple(asio::use_awaitable));
    if (handshake_error) co_return fail(handshake_error);
    after_handshake(ws, request);
  }
  co_return std::make_shared<VolcSocket>(std::move(impl));
}

namespace {

template <class Ws>
asio::awaitable<std::expected<void, std::string>> send_on(Ws& ws, WriteRecord& record, std::string bytes) {
  // A stream that is closing or closed takes no more messages; asking Beast anyway could use
  // up the time-out that the read is owed.
  if (!ws.is_open()) co_return std::unexpected(std::string("连接已关闭"));
  auto [error, written] = co_await ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (error) {
    // Noted before any other handler of the strand runs: the write resumes us in the same
    // handler that took the time-out.
    if (error == beast::error::timeout) record.timed_out = true;
    std::string text = connection_error_text(error, {});
    if (record.error.empty() && error != asio::error::operation_aborted) record.error = text;
    co_return std::unexpected(std::move(text));
  }
  co_return std::expected<void, std::string>{};
}

template <class Ws>
asio::awaitable<VolcInbound> read_on(const std::shared_ptr<Ws>& stream, const WriteRecord& writes,
                                     asio::any_io_executor strand, std::optional<std::chrono::milliseconds> limit,
                                     bool pings_count) {
  using Kind = VolcInbound::Kind;
  auto& ws = *stream;
  beast::flat_buffer buffer;
  // Both flags live on the strand with the read; `over` keeps a timer that fired in the same
  // strand turn as the read's completion from cancelling a later read.
  struct Flags {
    bool over = false;
    bool timed_out = false;
    bool pinged = false;
    bool peer_closed = false;
  };
  auto flags = std::make_shared<Flags>();
  std::optional<asio::steady_timer> timer;
  if (limit) {
    timer.emplace(strand, *limit);
    timer->async_wait([weak = std::weak_ptr<Ws>(stream), flags](boost::system::error_code error) {
      if (error || flags->over) return;
      auto alive = weak.lock();  // the stream may be gone once the read has ended
      if (!alive) return;
      flags->timed_out = true;
      beast::get_lowest_layer(*alive).cancel();
    });
  }
  // Beast answers pings inside the read and would keep waiting; with pings_count the first
  // ping is the peer's first word all the same, so it ends the read.
  // The callback runs inside the read, before the read has its next wait (the pong or the
  // next frame) under way; the cancel is posted to run once that wait is pending.
  ws.control_callback([weak = std::weak_ptr<Ws>(stream), flags, strand, pings_count](websocket::frame_type kind,
                                                                                     beast::string_view) {
    if (kind == websocket::frame_type::close) flags->peer_closed = true;
    if (!pings_count || kind != websocket::frame_type::ping || flags->over || flags->pinged) return;
    flags->pinged = true;
    asio::post(strand, [weak, flags] {
      if (flags->over) return;
      if (auto alive = weak.lock()) beast::get_lowest_layer(*alive).cancel();
    });
  });
  auto [error, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  flags->over = true;
  if (timer) timer->cancel();
  ws.control_callback();
  if (flags->pinged) co_return VolcInbound{Kind::ping, {}};
  // The peer's Close ends the read however the closing handshake went (a peer that keeps
  // the connection is cut off by the idle limit).
  if (flags->peer_closed && error) co_return VolcInbound{Kind::closed, {}};
  // A deadline that fired just as the message arrived does not throw the message away.
  if (flags->timed_out && error) co_return VolcInbound{Kind::timed_out, {}};
  if (!error) {
    if (!ws.got_binary()) co_return VolcInbound{Kind::other, {}};
    co_return VolcInbound{Kind::binary, beast::buffers_to_string(buffer.data())};
  }
  if (error == websocket::error::closed) co_return VolcInbound{Kind::closed, {}};
  if (error == beast::error::timeout) co_return VolcInbound{Kind::timed_out, {}};
  // The stream was closed under the read for a cause a write was told of.
  if (error == asio::error::operation_aborted && !flags->timed_out) {
    if (writes.timed_out) co_return VolcInbound{Kind::timed_out, {}};
    if (!writes.error.empty()) co_return VolcInbound{Kind::error, writes.error};
  }
  // The library cut short, at the idle limit, a closing handshake it began itself on a frame
  // it refused (too big or malformed) with a peer that kept the connection.
  if (!flags->timed_out && (error == asio::error::operation_aborted || error == asio::error::bad_descriptor)) {
    co_return VolcInbound{Kind::error, "服务端发来无法接收的数据"};
  }
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
    co_return VolcInbound{Kind::end, connection_error_text(error, {})};
  }
  co_return VolcInbound{Kind::error, connection_error_text(error, {})};
}

template <class Ws>
asio::awaitable<void> close_on(Ws& ws) {
  if (!ws.is_open()) co_return;
  co_await ws.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> VolcSocket::send_binary(std::string bytes) {
  if (impl_->plain) co_return co_await send_on(*impl_->plain, impl_->writes, std::move(bytes));
  co_return co_await send_on(*impl_->tls, impl_->writes, std::move(bytes));
}

asio::awaitable<VolcInbound> VolcSocket::read(std::optional<std::chrono::milliseconds> limit, bool pings_count) {
  if (impl_->plain) co_return co_await read_on(impl_->plain, impl_->writes, impl_->strand, limit, pings_count);
  co_return co_await read_on(impl_->tls, impl_->writes, impl_->strand, limit, pings_count);
}

asio::awaitable<void> VolcSocket::close() {
  if (impl_->plain) {
    co_await close_on(*impl_->plain);
  } else {
    co_await close_on(*impl_->tls);
  }
}

void VolcSocket::shut() {
  boost::system::error_code ignored;
  impl_->lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
  impl_->lowest().close();
}

}  // namespace vl::volc
