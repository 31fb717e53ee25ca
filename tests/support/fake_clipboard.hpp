// An in-memory clipboard for unit tests: remembers the last text written and every write,
// and can be made to fail. Thread-safe.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.hpp"

namespace vl::test {

class FakeClipboard : public vl::platform::Clipboard {
 public:
  std::expected<void, std::string> write_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected("the clipboard is busy");
    writes_.emplace_back(text);
    text_ = std::string(text);
    return {};
  }
  std::expected<std::string, std::string> read_text() override {
    std::lock_guard lock(mutex_);
    return text_.value_or("");
  }
  // The clipboard's text; nullopt while nothing was ever written.
  std::optional<std::string> text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  void set_fail(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  std::vector<std::string> writes_;
  bool fail_ = false;
};

}  // namespace vl::test
