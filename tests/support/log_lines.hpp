// What the program's default logger writes while one of these lives, for the tests that check
// what a step told the log. Lines logged on any thread are kept, the last `capacity` of them.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "support/log_tap.hpp"

namespace vl::test {

class LogLines {
 public:
  explicit LogLines(std::size_t capacity = 64)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)) {
    log_tap().add_sink(sink_);
  }
  ~LogLines() { log_tap().remove_sink(sink_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Every line so far, formatted and joined.
  std::string all() const {
    std::string out;
    for (const auto& line : sink_->last_formatted()) out += line;
    return out;
  }
  // How many lines so far hold `text`.
  int count(std::string_view text) const {
    int n = 0;
    for (const auto& line : sink_->last_formatted()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace vl::test
