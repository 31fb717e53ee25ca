// The session's accessibility status in memory: on or off, or a session without an
// accessibility bus (every call fails), or one whose switch fails; every switch is recorded.
// Thread-safe.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "platform/accessibility_status.hpp"

namespace vl::test {

class FakeAccessibilityStatus : public vl::platform::AccessibilityStatus {
 public:
  explicit FakeAccessibilityStatus(bool on = false) : on_(on) {}

  std::expected<bool, std::string> enabled() override {
    std::lock_guard lock(mutex_);
    if (no_bus_) return std::unexpected(std::string("no accessibility bus"));
    return on_;
  }
  std::expected<void, std::string> set_enabled(bool on) override {
    std::lock_guard lock(mutex_);
    if (no_bus_) return std::unexpected(std::string("no accessibility bus"));
    if (refuse_sets_) return std::unexpected(std::string("refused"));
    switches_.push_back(on);
    on_ = on;
    return {};
  }

  void set_no_bus(bool v) {
    std::lock_guard lock(mutex_);
    no_bus_ = v;
  }
  void set_refuse_sets(bool v) {
    std::lock_guard lock(mutex_);
    refuse_sets_ = v;
  }
  // Another program (a screen reader, the user's settings) switches it.
  void switch_outside(bool on) {
    std::lock_guard lock(mutex_);
    on_ = on;
  }
  bool on() const {
    std::lock_guard lock(mutex_);
    return on_;
  }
  // The values set through set_enabled, in order.
  std::vector<bool> switches() const {
    std::lock_guard lock(mutex_);
    return switches_;
  }

 private:
  mutable std::mutex mutex_;
  bool on_;
  bool no_bus_ = false;
  bool refuse_sets_ = false;
  std::vector<bool> switches_;
};

}  // namespace vl::test
