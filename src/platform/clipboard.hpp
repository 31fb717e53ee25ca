// The system clipboard's text (on X11 the CLIPBOARD selection). The backend owns the
// selection on the toolkit's thread; any thread may call, calls from other threads wait
// for that thread briefly.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vl::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces the clipboard with `text` (an empty text leaves an empty text there).
  // Fails with a short reason when the clipboard cannot be taken.
  virtual std::expected<void, std::string> write_text(std::string_view text) = 0;
  // The clipboard's current text; an empty text when it holds none.
  virtual std::expected<std::string, std::string> read_text() = 0;
};

}  // namespace vl::platform
