// The session's accessibility status: whether the desktop asks applications to put their
// accessibility tree on the bus. GTK applications always do; Firefox, Qt and Chromium do only
// while the status is on, and desktops keep it off by default. Without their tree the focused
// field of such an application cannot be read (no selection to rewrite, no text before the
// caret, no caret for the pill), so the program switches it on while it runs, as assistive
// tools do (accessibility_switch.hpp in lib/).
#pragma once

#include <expected>
#include <string>

namespace vl::platform {

class AccessibilityStatus {
 public:
  virtual ~AccessibilityStatus() = default;
  // Whether the status is on; an error text for the log when the session has no
  // accessibility bus or it did not answer within the backend's time-out. Any thread; may
  // wait that long.
  virtual std::expected<bool, std::string> enabled() = 0;
  // Switches the status on or off; an error text for the log when it could not. Any thread;
  // bounded as enabled() is.
  virtual std::expected<void, std::string> set_enabled(bool on) = 0;
};

}  // namespace vl::platform
