// Helpers of the streaming recogniser's tests: server frames as the service writes them,
// and a two-thread runtime like the program's.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "audio/volc_asr/volc_frame.hpp"

namespace vl::test {

// A result frame: type 9, JSON, gzip; flags 1-3 carry a sequence number.
inline std::string server_result_frame(const std::string& json, uint8_t flags, bool gzip = true) {
  std::string payload = gzip ? vl::volc::gzip_compress(json) : json;
  std::string frame{char(0x11), char(0x90 | flags), char(0x10 | (gzip ? 1 : 0)), char(0)};
  auto put32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(char(v >> shift));
  };
  if (flags >= 1 && flags <= 3) put32(7);
  put32(static_cast<uint32_t>(payload.size()));
  return frame + payload;
}

// {"result":{"text":...,"utterances":[{"definite":...}]}}
inline std::string result_json(const std::string& text, bool definite = false) {
  return R"({"result":{"text":")" + text + R"(","utterances":[{"definite":)" + (definite ? "true" : "false") +
         "}]}}";
}

inline std::string server_error_frame(const std::string& text, bool gzip) {
  std::string payload = gzip ? vl::volc::gzip_compress(text) : text;
  std::string frame{char(0x11), char(0xF0), char(0x10 | (gzip ? 1 : 0)), char(0)};
  auto put32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(char(v >> shift));
  };
  put32(45000001);
  put32(static_cast<uint32_t>(payload.size()));
  return frame + payload;
}

// The program's runtime in small: one io_context run by two threads.
class Runtime {
 public:
  Runtime() {
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs an awaitable to its end on the runtime and returns its value.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread threads_[2];
};

}  // namespace vl::test
