// Stand-ins for the desktop side of the platform, for unit tests: synthetic input that
// records every batch and pause in order and plays them into a simulated text field; focus
// queries, a screen and a screen lock whose answers the test sets. Thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "platform/focus.hpp"
#include "platform/input.hpp"
#include "platform/session_lock.hpp"

namespace vl::test {

class FakeInput : public vl::platform::SyntheticInput {
 public:
  // One send_input call, or a pause the code under test took (when the test routes
  // Desktop::pause to record_pause).
  using Event = std::variant<std::vector<vl::platform::KeyInput>, std::chrono::milliseconds>;

  void send_input(std::span<const vl::platform::KeyInput> inputs) override {
    std::function<void()> paste;
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::vector<vl::platform::KeyInput>(inputs.begin(), inputs.end()));
      paste = play(inputs);
    }
    if (paste) paste();
  }
  // A run of batches (send_batches) goes out in full, as today, or from now on stops after
  // `n` batches, as a backend does when its target has not read keys it must read first;
  // with `wait`, it waits there, as that backend does, until its stop is requested or the
  // limit is lifted.
  void stop_runs_after(std::optional<std::size_t> n, bool wait = false) {
    {
      std::lock_guard lock(mutex_);
      run_limit_ = n;
      wait_at_limit_ = wait;
    }
    limit_changed_.notify_all();
  }
  // A run waits at the limit now; and how many runs were woken by their stop.
  bool waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  int runs_stopped() const {
    std::lock_guard lock(mutex_);
    return runs_stopped_;
  }
  std::size_t send_batches(std::span<const std::vector<vl::platform::KeyInput>> batches, std::stop_token stop) override {
    std::optional<std::size_t> limit;
    {
      std::lock_guard lock(mutex_);
      limit = run_limit_;
    }
    const std::size_t n = limit ? std::min(*limit, batches.size()) : batches.size();
    const std::size_t sent = SyntheticInput::send_batches(batches.first(n), stop);
    if (sent < n || n == batches.size()) return sent;
    std::unique_lock lock(mutex_);
    if (!wait_at_limit_) return sent;
    waiting_ = true;
    limit_changed_.wait(lock, stop, [&] { return run_limit_ != limit; });
    waiting_ = false;
    if (stop.stop_requested()) {
      ++runs_stopped_;
      return sent;
    }
    lock.unlock();
    return sent + send_batches(batches.subspan(sent), stop);
  }
  void record_pause(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(duration);
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::vector<vl::platform::KeyInput>> batches() const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<vl::platform::KeyInput>> out;
    for (const auto& e : events_)
      if (auto* b = std::get_if<std::vector<vl::platform::KeyInput>>(&e)) out.push_back(*b);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    paste_chords_ = 0;
  }
  // The simulated field: typed characters appended, Backspace removes the last one,
  // Shift+Enter appends a line feed, Ctrl+A then a paste replaces everything. UTF-8.
  std::string field() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (char32_t c : field_) append_utf8(out, c);
    return out;
  }
  void set_field(std::u32string text) {
    std::lock_guard lock(mutex_);
    field_ = std::move(text);
  }
  // What a paste chord (Ctrl+V or Shift+Insert) inserts; called outside the lock.
  void on_paste(std::function<std::optional<std::string>()> source) {
    std::lock_guard lock(mutex_);
    paste_source_ = std::move(source);
  }
  // Paste chords sent since the last clear().
  int paste_chords() const {
    std::lock_guard lock(mutex_);
    return paste_chords_;
  }

 private:
  static void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  static std::u32string decode_utf8(const std::string& s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
      for (int k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      out += c;
      i += n;
    }
    return out;
  }
  // Plays one batch into the field; returns the paste to run outside the lock, if any.
  std::function<void()> play(std::span<const vl::platform::KeyInput> inputs) {
    using namespace vl::platform;
    for (const auto& in : inputs) {
      const bool up = (in.flags & kKeyUp) != 0;
      if (in.flags & kKeyUnicode) {
        if (up) continue;
        if (in.unit >= 0xD800 && in.unit < 0xDC00) {
          high_ = in.unit;
        } else if (in.unit >= 0xDC00 && in.unit < 0xE000 && high_) {
          field_ += static_cast<char32_t>(0x10000 + ((high_ - 0xD800) << 10) + (in.unit - 0xDC00));
          high_ = 0;
        } else {
          field_ += static_cast<char32_t>(in.unit);
        }
        continue;
      }
      if (in.vk == kVkShift) shift_ = !up;
      if (in.vk == kVkControl) ctrl_ = !up;
      if (up) continue;
      if (in.vk == kVkBackspace && !field_.empty()) field_.pop_back();
      if (in.vk == kVkEnter) field_ += U'\n';
      if (in.vk == kVkA && ctrl_) select_all_ = true;
      const bool paste = (in.vk == kVkV && ctrl_) || (in.vk == kVkInsert && shift_);
      if (paste) {
        ++paste_chords_;
        auto source = paste_source_;
        return [this, source] {
          if (!source) return;
          auto text = source();
          std::lock_guard lock(mutex_);
          if (select_all_) field_.clear();
          select_all_ = false;
          if (text) field_ += decode_utf8(*text);
        };
      }
    }
    return {};
  }

  mutable std::mutex mutex_;
  std::condition_variable_any limit_changed_;
  std::optional<std::size_t> run_limit_;
  bool wait_at_limit_ = false;
  bool waiting_ = false;
  int runs_stopped_ = 0;
  std::vector<Event> events_;
  std::u32string field_;
  std::function<std::optional<std::string>()> paste_source_;
  char16_t high_ = 0;
  bool shift_ = false;
  bool ctrl_ = false;
  bool select_all_ = false;
  int paste_chords_ = 0;
};

// Answers the test sets; counts the queries.
class FakeFocus : public vl::platform::FocusQueries {
 public:
  struct Answers {
    std::optional<std::uint64_t> window = 1;
    vl::platform::ForegroundAppInfo app;
    vl::platform::FocusedSelection selection;
    std::optional<std::string> element_text;
    std::optional<vl::platform::Rect> caret;
    std::optional<vl::platform::Rect> element_rect;
    std::optional<vl::platform::Rect> window_rect;
  };

  std::optional<std::uint64_t> foreground_window() override { return get().window; }
  vl::platform::ForegroundAppInfo foreground_app_info() override {
    auto a = get();
    if (!a.window) return {};
    a.app.present = true;
    return a.app;
  }
  vl::platform::FocusedSelection read_focused_selection() override {
    std::lock_guard lock(mutex_);
    ++selection_reads_;
    return answers_.selection;
  }
  std::optional<std::string> read_focused_element_text() override {
    std::lock_guard lock(mutex_);
    ++element_reads_;
    if (element_source_) return element_source_();
    return answers_.element_text;
  }
  std::optional<vl::platform::Rect> caret_rect() override { return get().caret; }
  std::optional<vl::platform::Rect> focused_element_rect() override { return get().element_rect; }
  std::optional<vl::platform::Rect> foreground_window_rect() override { return get().window_rect; }

  void set(Answers answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
  }
  void update(const std::function<void(Answers&)>& change) {
    std::lock_guard lock(mutex_);
    change(answers_);
  }
  // Makes read_focused_element_text answer live (e.g. from FakeInput::field); runs under
  // this fake's lock.
  void set_element_source(std::function<std::optional<std::string>()> source) {
    std::lock_guard lock(mutex_);
    element_source_ = std::move(source);
  }
  int selection_reads() const {
    std::lock_guard lock(mutex_);
    return selection_reads_;
  }
  int element_reads() const {
    std::lock_guard lock(mutex_);
    return element_reads_;
  }

 private:
  Answers get() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  mutable std::mutex mutex_;
  Answers answers_;
  std::function<std::optional<std::string>()> element_source_;
  int selection_reads_ = 0;
  int element_reads_ = 0;
};

class FakeScreen : public vl::platform::Screen {
 public:
  std::vector<vl::platform::Rect> monitor_work_areas() override {
    std::lock_guard lock(mutex_);
    return areas_;
  }
  std::optional<vl::platform::Point> pointer_position() override {
    std::lock_guard lock(mutex_);
    return pointer_;
  }
  void set(std::vector<vl::platform::Rect> areas, std::optional<vl::platform::Point> pointer) {
    std::lock_guard lock(mutex_);
    areas_ = std::move(areas);
    pointer_ = pointer;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<vl::platform::Rect> areas_{{0, 0, 1920, 1040}};
  std::optional<vl::platform::Point> pointer_;
};

// Locked while the test says so; counts the questions.
class FakeSessionLock : public vl::platform::SessionLock {
 public:
  bool locked() override {
    ++asked_;
    return locked_.load();
  }
  void set_locked(bool locked) { locked_.store(locked); }
  int asked() const { return asked_.load(); }

 private:
  std::atomic<bool> locked_{false};
  std::atomic<int> asked_{0};
};

}  // namespace vl::test
