/*
 * Runs blocking HTTP requests over libcurl, with handle pairs pooled so that later requests can
 * reuse open connections. perform() checks the headers, borrows or creates a pair, sets every
 * option afresh and lets run_transfer drive it. During that run on_header and on_write fill the
 * response or hand pieces to the request's callbacks, and note in the shared Transfer why they
 * stopped. Afterwards the pair is detached from the call's local data and returned to the pool,
 * even when the transfer failed. build() must succeed first, since it initialises libcurl.
 */
#include "common/http.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <functional>
#include <optional>
#include <stop_token>

#include <spdlog/spdlog.h>

#include "common/curl_failure.hpp"
#include "common/curl_library.hpp"

namespace vl {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_api().easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_api().multi_cleanup(m); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// How long the transfer loop waits for socket activity before it looks at the stop token
// again; a stop also wakes the wait at once.
constexpr int kPollSliceMs = 100;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_api().slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_api().mime_free(m); }
};

// The state both curl callbacks share for one perform() call. A callback can only tell curl that
// it failed, so the two flags carry the reason back to perform().
struct Transfer {
  const HttpRequest* request;
  HttpResponse* response;
  CURL* easy = nullptr;
  bool too_large = false;
  bool cancelled = false;
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view piece(data, n);
  // With on_body set the pieces go straight to the caller: response.body stays empty and
  // max_body_bytes is not applied.
  if (t->request->on_body) {
    if (!t->request->on_body(piece)) {
      t->cancelled = true;
      // Returning fewer bytes than were offered makes curl abort the transfer with a write error.
      return 0;
    }
    return n;
  }
  // Checked before appending, so the body never exceeds the bound: with 900 bytes held and a bound
  // of 1000, a piece of 100 is kept and one of 101 is refused. When curl decodes the content, the
  // decoded bytes are what counts.
  if (t->response->body.size() + n > t->request->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  t->response->body.append(piece);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();  // a new response (e.g. after 100 Continue)
    return n;
  }
  // The blank line ends a head, so by now all its headers are collected. Without a head callback
  // it falls through and is dropped below for having no colon.
  if ((line == "\r\n" || line == "\n") && (t->request->on_head || t->request->on_response_head)) {
    long status = 0;
    curl_api().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;  // 1xx heads are not final
    // Set here because on_response_head receives the response before perform() fills in the final
    // status.
    t->response->status = status;
    bool go_on = (!t->request->on_head || t->request->on_head(status)) &&
                 (!t->request->on_response_head || t->request->on_response_head(*t->response));
    if (!go_on) {
      t->cancelled = true;
      return 0;
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  // Names are stored in lower case because header() compares exactly. The cast to unsigned char
  // matters: tolower is undefined for negative char values.
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  // "Content-Type: text/plain\r\n" is stored as "content-type" and "text/plain". Repeated headers
  // each keep their own entry, in order of arrival.
  t->response->headers.emplace_back(std::move(name), std::string(value));
  return n;
}

HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpError::Kind::timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR: return HttpError::Kind::connect;
    default: return HttpError::Kind::other;
  }
}

// Drives one easy handle on its multi handle to its end, or until `stop` is requested (then
// the transfer is marked cancelled). The caller removes the handle afterwards.
CURLcode run_transfer(CURLM* m, CURL* h, const std::stop_token& stop, Transfer& transfer) {
  // A stop requested beforehand means no network activity at all; the handle is then never added,
  // and removing it later does no harm.
  if (stop.stop_requested()) {
    transfer.cancelled = true;
    return CURLE_ABORTED_BY_CALLBACK;
  }
  if (curl_api().multi_add_handle(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
  std::optional<std::stop_callback<std::function<void()>>> wake;
  // The callback runs on the thread that requests the stop, and multi_wakeup is the multi call
  // libcurl allows from another thread. If the stop came just before this line, it runs right here
  // and the first poll returns early.
  if (stop.stop_possible()) wake.emplace(stop, std::function<void()>([m] { curl_api().multi_wakeup(m); }));
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_api().multi_perform(m, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      // The transfer's own result arrives only through this queue; multi_perform reports just the
      // state of the multi handle, so a refused connection still gives CURLM_OK above.
      while (CURLMsg* msg = curl_api().multi_info_read(m, &queued))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
      break;
    }
    if (stop.stop_requested()) {
      transfer.cancelled = true;
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_api().multi_poll(m, nullptr, 0, kPollSliceMs, nullptr) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
  }
  wake.reset();  // waits for a wake-up in flight, so it never meets a handle in the pool
  return code;
}

}  // namespace

bool has_header_breaking_chars(std::string_view value) {
  // The length 3 is given explicitly because the set includes NUL, which would otherwise end the
  // literal early.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string HttpResponse::header(std::string_view lower_name) const {
  // The first match wins when a header was repeated, and a missing header gives the same empty
  // text as an empty one.
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return {};
}

// Every transfer runs through a multi handle of its own so that the caller's thread can
// look at the stop token while curl waits; the multi handle holds the connection cache, so
// the pair is pooled together and a request borrows a warm connection with it.
struct TransferSlot {
  MultiHandle multi;
  EasyHandle easy;
};

// The mutex guards only the list. A borrowed slot is out of the list for the whole transfer, so
// concurrent requests never share a handle or wait for each other's network.
struct HttpClient::Pool {
  std::mutex mutex;
  std::vector<TransferSlot> idle;
};

HttpClient::HttpClient(const HttpClientConfig& config) : config_(config), pool_(new Pool) {}
HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient> HttpClient::build(const HttpClientConfig& config) {
  // Runs once per process, even with concurrent callers, and the outcome is kept: after a failure
  // every later call returns null too.
  static const bool ready = curl_library() && curl_api().global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!ready) return nullptr;
  return std::shared_ptr<HttpClient>(new HttpClient(config));
}

// Creates and frees an empty form on a throwaway handle that never enters the pool.
void HttpClient::prepare_forms() const {
  EasyHandle easy(curl_api().easy_init());
  if (easy) curl_api().mime_free(curl_api().mime_init(easy.get()));
}

std::expected<HttpResponse, HttpError> HttpClient::perform(const HttpRequest& request) const {
  // Checked before a slot is taken: a line break inside a name or value would let it add header
  // lines of its own to the request.
  for (const auto& [name, value] : request.headers) {
    if (has_header_breaking_chars(name) || has_header_breaking_chars(value))
      return std::unexpected(HttpError{HttpError::Kind::invalid_request, "请求头含有换行符或空字符",
                                       "header value contains a line break or NUL"});
  }

  TransferSlot slot;
  {
    std::lock_guard lock(pool_->mutex);
    if (!pool_->idle.empty()) {
      // Taken from the back, where finished slots are put, so the most recently used connection is
      // tried first.
      slot = std::move(pool_->idle.back());
      pool_->idle.pop_back();
    }
  }
  if (slot.easy) {
    // Clears the options of the previous request, such as its method or HEAD's missing body, but
    // keeps live connections.
    curl_api().easy_reset(slot.easy.get());
  } else {
    slot.multi.reset(curl_api().multi_init());
    slot.easy.reset(curl_api().easy_init());
    if (!slot.multi || !slot.easy)
      return std::unexpected(HttpError{HttpError::Kind::other, "网络组件初始化失败", "curl_easy_init failed"});
  }
  CURL* h = slot.easy.get();
  CURLM* m = slot.multi.get();

  HttpResponse response;
  Transfer transfer{&request, &response, h};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_api().easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_api().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for timeouts, which is unsafe in a program with several threads.
  curl_api().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A redirect is handed to the caller as an ordinary 3xx response.
  curl_api().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (request.decode_content) curl_api().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // gzip/deflate, decoded by curl
  curl_api().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_api().easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_api().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_api().easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_api().easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  if (config_.proxy == ProxyMode::direct) {
    curl_api().easy_setopt(h, CURLOPT_PROXY, "");
    // The star matches every host, so a proxy set in the environment is not used either.
    curl_api().easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  if (config_.connect_timeout)
    curl_api().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout->count()));
  // The request's own timeout replaces the client's, whether it is shorter or longer.
  auto total = request.timeout ? request.timeout : config_.total_timeout;
  if (total) curl_api().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
  if (config_.max_idle_per_host)
    curl_api().easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(*config_.max_idle_per_host));
  if (config_.max_idle_age) curl_api().easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(config_.max_idle_age->count()));

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    // curl reads "X-Tag:" as an order to remove that header, so an empty value is written
    // "X-Tag;", which sends the header with nothing after the colon.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_api().slist_append(headers.get(), line.c_str());
    // On failure curl leaves the old list intact and `headers` still owns it, so it is freed on
    // return.
    if (!next) return std::unexpected(HttpError{HttpError::Kind::other, "内存不足", "out of memory"});
    (void)headers.release();
    // slist_append returns the head of the list, usually the pointer already held. Ownership is
    // released first, since reset alone would free the list just extended.
    headers.reset(next);
  }
  // curl adds "Expect: 100-continue" to large uploads; services answer faster without it.
  for (const char* line : {"Expect:", request.decode_content ? nullptr : "Accept-Encoding: identity"}) {
    if (!line) continue;
    curl_slist* next = curl_api().slist_append(headers.get(), line);
    (void)headers.release();
    headers.reset(next);
  }
  curl_api().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  // The order decides what is sent: HEAD ignores any body, and form parts win over request.body. A
  // POST with an empty body still takes the last branch and sends a length of 0.
  if (request.method == "HEAD") {
    curl_api().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!request.multipart.empty()) {
    mime.reset(curl_api().mime_init(h));
    for (const auto& f : request.multipart) {
      curl_mimepart* part = curl_api().mime_addpart(mime.get());
      curl_api().mime_name(part, f.name.c_str());
      curl_api().mime_data(part, f.data.data(), f.data.size());
      if (!f.file_name.empty()) curl_api().mime_filename(part, f.file_name.c_str());
      if (!f.content_type.empty()) curl_api().mime_type(part, f.content_type.c_str());
    }
    curl_api().easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  } else if (request.method == "POST" || !request.body.empty()) {
    curl_api().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // curl keeps this pointer without copying, so the request must stay unchanged until the
    // transfer ends. The explicit size above lets the body contain NUL bytes.
    curl_api().easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }
  // This changes only the method word: a PUT with a body is set up as a POST above and goes out as
  // PUT.
  if (request.method != "GET" && request.method != "POST" && request.method != "HEAD")
    curl_api().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());

  CURLcode code = run_transfer(m, h, request.stop, transfer);
  curl_api().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  std::optional<CurlFailure> failure;
  // Done while the handle still holds this transfer's details and errbuf is still attached.
  if (code != CURLE_OK) failure = describe_curl_failure(h, code, errbuf, request.url);
  curl_api().multi_remove_handle(m, h);
  // Unhook pointers to this frame before the handle goes back to the pool.
  curl_api().easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_api().easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
  curl_api().easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  {
    std::lock_guard lock(pool_->mutex);
    // With no limit configured up to 16 slots are kept, and a limit of 0 still keeps one. A slot
    // beyond that is destroyed when perform() returns, closing its connections.
    size_t limit = config_.max_idle_per_host ? static_cast<size_t>(*config_.max_idle_per_host) : 16;
    if (pool_->idle.size() < std::max<size_t>(limit, 1)) pool_->idle.push_back(std::move(slot));
  }

  if (failure) {
    // The flags come before the curl code: a callback that stopped the transfer shows up there as
    // a write error, which kind_of would call `other`.
    if (transfer.cancelled) return std::unexpected(HttpError{HttpError::Kind::cancelled, "已取消", "cancelled"});
    if (transfer.too_large)
      return std::unexpected(HttpError{HttpError::Kind::too_large, "服务器返回的内容过大", "response body too large"});
    return std::unexpected(HttpError{kind_of(code), std::move(failure->text), std::move(failure->detail)});
  }
  // Any completed exchange counts as success, so a 404 or 500 arrives here and the caller must
  // check the status.
  return response;
}

// Splits the error between two readers: the technical detail goes to the log under `who`, and the
// message is returned for display.
std::string http_error_text(const HttpError& error, std::string_view who) {
  if (!error.detail.empty()) spdlog::info("{}: {}", who, error.detail);
  return error.message;
}

}  // namespace vl
