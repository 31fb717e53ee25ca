// A shell handle for unit tests that records every emitted event (name and payload) in
// order. Thread-safe, so code under test may emit from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.hpp"

namespace vl::test {

class FakeAppHandle : public vl::shell::AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
    std::string label;  // the one window it went to; empty for every view
  };

  void emit_all(std::string_view event, std::string json_payload) override {
    emit_to({}, event, std::move(json_payload));
  }
  void emit_to(std::string_view label, std::string_view event, std::string json_payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(Event{std::string(event), std::move(json_payload), std::string(label)});
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Payloads of the events of that name, in order.
  std::vector<std::string> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace vl::test
