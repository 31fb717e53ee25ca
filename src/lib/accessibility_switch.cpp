#include "lib/accessibility_switch.hpp"

#include <spdlog/spdlog.h>

namespace vl::lib {

AccessibilitySwitch::AccessibilitySwitch(std::shared_ptr<platform::AccessibilityStatus> status)
    : status_(std::move(status)) {}

void AccessibilitySwitch::switch_on() {
  std::lock_guard lock(mutex_);
  if (!status_ || put_back_ || turned_on_) return;
  const auto on = status_->enabled();
  if (!on) {
    spdlog::info("accessibility status: left as it is: {}", on.error());
    return;
  }
  if (*on) {
    spdlog::info("accessibility status: already on");
    return;
  }
  if (auto set = status_->set_enabled(true); !set) {
    spdlog::warn("accessibility status: could not switch it on (Firefox and Qt fields stay unread): {}", set.error());
    return;
  }
  turned_on_ = true;
  spdlog::info("accessibility status: switched on, so that Firefox and Qt show their focused fields");
}

void AccessibilitySwitch::put_back() {
  std::lock_guard lock(mutex_);
  if (put_back_) return;
  put_back_ = true;
  if (!turned_on_) return;
  if (auto set = status_->set_enabled(false); !set) {
    spdlog::warn("accessibility status: could not switch it back off: {}", set.error());
    return;
  }
  spdlog::info("accessibility status: switched back off");
}

}  // namespace vl::lib
