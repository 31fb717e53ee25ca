// An in-memory clipboard for unit tests: remembers the last text written and every write,
// can be made to fail, and pastes like the real one: begin_paste keeps the previous text,
// restore() gives it back unless someone wrote meanwhile; prepare_paste keeps it and leaves
// it in place until the lease's offer_text, which fails once someone wrote meanwhile.
// Thread-safe.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.hpp"

namespace vl::test {

class FakeClipboard : public vl::platform::Clipboard, public std::enable_shared_from_this<FakeClipboard> {
 public:
  std::expected<void, std::string> write_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected("the clipboard is busy");
    writes_.emplace_back(text);
    text_ = std::string(text);
    ++generation_;
    return {};
  }
  std::expected<std::string, std::string> read_text() override {
    std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected("the clipboard is busy");
    return text_.value_or("");
  }
  std::expected<std::unique_ptr<vl::platform::PasteLease>, std::string> begin_paste(std::string_view text,
                                                                                    bool also_primary) override {
    std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected("the clipboard is busy");
    pastes_.push_back({std::string(text), also_primary});
    auto lease = std::make_unique<Lease>(shared_from_this(), text_, std::string(text));
    text_ = std::string(text);
    fetched_ = false;
    expecting_ = false;
    lease->generation = ++generation_;
    return lease;
  }
  std::expected<std::unique_ptr<vl::platform::PasteLease>, std::string> prepare_paste(bool also_primary) override {
    std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected("the clipboard is busy");
    preparations_.push_back(also_primary);
    auto lease = std::make_unique<Lease>(shared_from_this(), text_, std::string());
    lease->generation = generation_;
    return lease;
  }

  // What the paste target does on Ctrl+V: reads the text; it counts as the paste's fetch once
  // the lease expects one (the keys are on their way).
  std::optional<std::string> fetch_as_target() {
    std::lock_guard lock(mutex_);
    if (expecting_) fetched_ = true;
    return text_;
  }
  // Whether the current paste's text was fetched by its target.
  bool fetched() const {
    std::lock_guard lock(mutex_);
    return fetched_;
  }
  // The clipboard's text; nullopt while nothing was ever written.
  std::optional<std::string> text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Sets the text as another program would (not recorded as a write).
  void set_text_as_user(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    ++generation_;
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  struct Paste {
    std::string text;
    bool also_primary = false;
  };
  // The also_primary of each prepare_paste.
  std::vector<bool> preparations() const {
    std::lock_guard lock(mutex_);
    return preparations_;
  }
  std::vector<Paste> pastes() const {
    std::lock_guard lock(mutex_);
    return pastes_;
  }
  int restores() const {
    std::lock_guard lock(mutex_);
    return restores_;
  }
  // Pastes nobody fetched, whose text was left on the clipboard.
  int keeps() const {
    std::lock_guard lock(mutex_);
    return keeps_;
  }
  void set_fail(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }

 private:
  struct Lease : vl::platform::PasteLease {
    Lease(std::shared_ptr<FakeClipboard> board, std::optional<std::string> previous, std::string pasted)
        : board(std::move(board)), previous(std::move(previous)), pasted(std::move(pasted)) {}
    bool offer_text(std::string_view text) override {
      std::lock_guard lock(board->mutex_);
      if (board->generation_ != generation) return false;
      pasted = std::string(text);
      board->text_ = pasted;
      board->fetched_ = false;
      board->expecting_ = false;
      generation = ++board->generation_;
      return true;
    }
    void expect_fetch() override {
      std::lock_guard lock(board->mutex_);
      board->expecting_ = true;
    }
    bool wait_until_fetched(std::chrono::milliseconds) override {
      std::lock_guard lock(board->mutex_);
      return board->fetched_;
    }
    void restore() override {
      std::lock_guard lock(board->mutex_);
      ++board->restores_;
      if (board->generation_ != generation || !previous) return;
      board->text_ = previous;
      ++board->generation_;
    }
    void keep_on_clipboard() override {
      std::lock_guard lock(board->mutex_);
      ++board->keeps_;
    }
    std::shared_ptr<FakeClipboard> board;
    std::optional<std::string> previous;
    std::string pasted;
    long generation = 0;
  };

  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  std::vector<std::string> writes_;
  std::vector<Paste> pastes_;
  std::vector<bool> preparations_;
  long generation_ = 0;
  int restores_ = 0;
  int keeps_ = 0;
  bool fetched_ = false;
  bool expecting_ = false;
  bool fail_ = false;
};

}  // namespace vl::test
