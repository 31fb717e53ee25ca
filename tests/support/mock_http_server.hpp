// An in-process HTTP/1.1 server for tests of the program's HTTP clients: it listens on
// 127.0.0.1 on a free port, runs on its own thread, records every request and answers
// from a script, so every wire detail can be asserted from the server's side.
// Responses can be sent whole, in chunks with delays (SSE), cut off mid-body, or never.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  size_t connection = 0;  // 1-based number of the connection it came on

  // The first header of that (lower-case) name, or empty.
  std::string header(std::string_view lower_name) const;
  bool has_header(std::string_view lower_name) const;
};

struct MockChunk {
  std::string data;
  std::chrono::milliseconds delay{0};  // waited before this chunk is sent
};

struct MockResponse {
  enum class End {
    complete,     // the response ends properly
    close_early,  // the connection is closed after the chunks (or half the body), unfinished
    stall,        // nothing at all is sent until the server stops
    endless,      // after the chunks the last one repeats (after its delay) until the client leaves
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;               // sent with Content-Length when `chunks` is empty
  std::vector<MockChunk> chunks;  // sent with chunked transfer encoding, each after its delay
  bool chunked = false;           // chunked transfer encoding even when `chunks` is empty
  End end = End::complete;
  std::chrono::milliseconds delay{0};  // waited before the status line

  // A 200 text/event-stream answer carrying these chunks (chunked, even when none).
  static MockResponse sse(std::vector<MockChunk> chunks, End end = End::complete);
  static MockResponse json(int status, std::string body);
  static MockResponse text(int status, std::string body);
};

class MockHttpServer {
 public:
  MockHttpServer();  // listening and serving on return
  ~MockHttpServer();  // stops, closing stalled connections
  MockHttpServer(const MockHttpServer&) = delete;
  MockHttpServer& operator=(const MockHttpServer&) = delete;

  uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // Requests whose path (target without the query) equals `path` and whose method equals
  // `method` (empty: any) are answered with `responses` in order; the last one repeats.
  // Registering the same method and path again replaces the earlier script.
  void on(std::string method, std::string path, std::vector<MockResponse> responses);
  // Requests no route matches take these in order; when none is left they get a 404.
  void enqueue(MockResponse response);

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  size_t connection_count() const;
  // Waits until at least `count` requests have been fully read; false on time-out.
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;
  // Waits until `done` holds for the requests fully read so far; false on time-out.
  bool wait_for(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                std::chrono::milliseconds timeout) const;

  // Stops serving and closes every connection; safe to call twice. Any thread.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vl::test
