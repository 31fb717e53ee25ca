// The program's handle on its desktop shell, as the core sees it: the one way state changes
// reach the web pages. The GTK shell implements it; tests use a recording fake.
// The full shell interface (windows, tray, dialogs) extends this in shell/shell.hpp.
#pragma once

#include <string>
#include <string_view>

namespace vl::shell {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends `event` with a JSON payload (already serialised) to every web view, in call order.
  // Any thread may call; it never blocks on the pages.
  virtual void emit_all(std::string_view event, std::string json_payload) = 0;
};

}  // namespace vl::shell
