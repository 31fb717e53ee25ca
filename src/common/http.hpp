// Long-lived HTTP clients on libcurl: each keeps its own pool of connections so that
// requests of one kind find a warm connection, and carries its own time-outs and proxy rule.
// A client is thread-safe: any thread may perform requests through it at the same time.
// perform() blocks; call it from the blocking pool, never from the event loop.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl {

enum class ProxyMode {
  system,  // proxies from the environment (http_proxy, https_proxy, no_proxy)
  direct,  // never any proxy, whatever the environment says
};

struct HttpClientConfig {
  std::optional<std::chrono::milliseconds> connect_timeout;  // TCP + TLS of one request
  std::optional<std::chrono::milliseconds> total_timeout;    // a whole request, body included
  std::optional<int> max_idle_per_host;                      // idle connections kept
  std::optional<std::chrono::seconds> max_idle_age;          // older idle connections are dropped
  ProxyMode proxy = ProxyMode::system;
};

struct MultipartField {
  std::string name;
  std::string data;
  std::string file_name;     // set for a file part
  std::string content_type;  // set for a file part
};

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";  // GET, POST, HEAD, ...
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                      // sent when not empty (or for POST)
  std::vector<MultipartField> multipart;  // replaces `body` when not empty
  std::optional<std::chrono::milliseconds> timeout;  // overrides the client's total time-out
  // Called with each piece of the response body as it arrives; returning false cancels
  // the transfer (the result is then HttpError::Kind::cancelled). When set, the body is
  // not collected in HttpResponse::body.
  std::function<bool(std::string_view)> on_body;
  // Called once with the final status when the response head is complete, before any
  // body piece; returning false cancels (HttpError::Kind::cancelled), so a caller can
  // leave an error body unread.
  std::function<bool(long status)> on_head;
  // Like on_head, with the whole head (status and headers, e.g. the stated length).
  std::function<bool(const HttpResponse& head)> on_response_head;
  // False asks the server for the bytes as stored (Accept-Encoding: identity) and never
  // decodes what comes, so a stated length and a hash speak of the bytes received.
  bool decode_content = true;
  // Bodies are collected up to this size; more fails the request.
  size_t max_body_bytes = 16u << 20;
  // A stop requested here ends the transfer within about 100 ms wherever it is (resolving,
  // connecting, sending, waiting for the head, between body pieces): the result is then
  // HttpError::Kind::cancelled and the connection is not kept.
  std::stop_token stop;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // The first header of that (lower-case) name, or empty.
  std::string header(std::string_view lower_name) const;
};

struct HttpError {
  enum class Kind { connect, timeout, cancelled, too_large, invalid_request, other };
  Kind kind = Kind::other;
  std::string message;  // the user's words (Chinese), for "…：{}" messages
  std::string detail;   // the host and the library's own words, for the log only
};

// `error.message`, after logging its detail under `who` (a function's name): the caller shows
// the message, the log keeps what the library said.
std::string http_error_text(const HttpError& error, std::string_view who);

class HttpClient {
 public:
  // Builds a client with these settings; nullptr only when the library cannot start.
  static std::shared_ptr<HttpClient> build(const HttpClientConfig& config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Runs one request to its end (or to its stop). Header values with CR, LF or NUL are
  // refused (invalid_request) so that a key can never inject a header. Redirects are not
  // followed.
  std::expected<HttpResponse, HttpError> perform(const HttpRequest& request) const;

  // Readies the library for the first form of this process, which sets up its TLS library's
  // random generator for the form's boundary (several milliseconds): a warm-up pays that
  // instead of the first upload after the stop key.
  void prepare_forms() const;

  const HttpClientConfig& config() const { return config_; }

 private:
  struct Pool;
  explicit HttpClient(const HttpClientConfig& config);
  HttpClientConfig config_;
  std::unique_ptr<Pool> pool_;
};

// True when a header value could split the header block.
bool has_header_breaking_chars(std::string_view value);

}  // namespace vl
