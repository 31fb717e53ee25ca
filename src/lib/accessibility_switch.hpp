// The program's part in the session's accessibility status (platform/accessibility_status.hpp):
// on for as long as the program runs, as an assistive tool has it. Switched on at the start
// when it is off; put back off at the quit only when this program was the one that switched it
// on, so a user or a screen reader who had it on keeps it on. Each step is logged once.
#pragma once

#include <memory>
#include <mutex>

#include "platform/accessibility_status.hpp"

namespace vl::lib {

class AccessibilitySwitch {
 public:
  // `status` may be empty: then nothing is ever switched.
  explicit AccessibilitySwitch(std::shared_ptr<platform::AccessibilityStatus> status);

  // Switches the status on when it is off. Waits for the status's own time-outs: never call
  // it on the GTK thread. Does nothing after put_back. Any thread.
  void switch_on();

  // Switches the status back off when switch_on turned it on, once; later calls and a later
  // switch_on do nothing. Waits for a switch_on under way, then for the status's time-outs.
  // Any thread.
  void put_back();

 private:
  std::mutex mutex_;  // held through each whole step, so the two never interleave
  std::shared_ptr<platform::AccessibilityStatus> status_;
  bool turned_on_ = false;
  bool put_back_ = false;
};

}  // namespace vl::lib
