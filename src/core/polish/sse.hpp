// Reading a streamed chat answer: server-sent-event lines cut as the bytes arrive, the
// fragment each dialect's event carries, and the clean-up of a fragment before it is
// appended. No network here; pure and thread-compatible (one reader per stream).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vl::polish {

// The longest line a stream may send. One event carries one fragment of an answer, a few
// hundred bytes; a server that sends a whole answer in one event stays far below this.
inline constexpr std::size_t kMaxSseLineBytes = 1 << 20;

// Cuts a byte stream into lines and hands on the payload of each "data:" line. A character
// split between two chunks comes out whole (lines end only at a line feed); invalid UTF-8
// becomes U+FFFD. Only the unfinished last line is buffered, and each byte is looked at once
// however many chunks a line arrives in.
class SseLineReader {
 public:
  // Calls `on_payload` with the trimmed payload of every complete "data:" line in order;
  // stops and returns false as soon as `on_payload` returns false, or when a line grows past
  // kMaxSseLineBytes (line_too_long() then tells; the stream cannot be read on).
  bool feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_payload);
  // The unfinished last line, dropped when the stream ends.
  const std::string& pending() const { return buffer_; }
  // A line went past kMaxSseLineBytes.
  bool line_too_long() const { return too_long_; }

 private:
  bool refuse_line();
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  bool too_long_ = false;
};

// The payload of one line: the trimmed rest after an exact "data:" prefix, or nullopt for
// any other line (empty, "event:", "id:", comments, "DATA:").
std::optional<std::string> sse_data_payload(std::string_view line);

enum class FragmentKind { none, text, done };
struct SseFragment {
  FragmentKind kind = FragmentKind::none;
  std::string text;
};
// OpenAI-compatible: "[DONE]" ends, else the non-empty string at /choices/0/delta/content.
SseFragment openai_fragment(std::string_view payload);
// Anthropic: the non-empty string at /delta/text of a "content_block_delta" event.
SseFragment anthropic_fragment(std::string_view payload);

// The fragment with echoed "<raw_speech>" / "</raw_speech>" markers removed and, when
// `pangu_spacing` is on, one space put in front where it joins Chinese and ASCII text.
std::string clean_polish_delta(std::string_view fragment, std::string_view gathered,
                               bool pangu_spacing);

}  // namespace vl::polish
