#include "system/injector/delivery.hpp"

#include <algorithm>
#include <utility>

#include "common/regex.hpp"
#include "common/text.hpp"

namespace vl::injector {

namespace {

constexpr std::chrono::milliseconds kRetypePause{6};
constexpr std::chrono::milliseconds kReadBackDelay{14};
constexpr std::chrono::milliseconds kSelectAllPause{8};

std::size_t common_prefix(std::u32string_view a, std::u32string_view b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

TypingStep retype_plan(std::string_view old_text, std::string_view new_text) {
  const auto a = polish::to_code_points(old_text);
  const auto b = polish::to_code_points(new_text);
  const auto i = common_prefix(a, b);
  return {a.size() - i, polish::to_utf8(std::u32string_view(b).substr(i))};
}

bool still_in_front(Desktop& desktop, std::optional<std::uint64_t> window) {
  if (!desktop.focus) return true;
  const auto current = desktop.focus->foreground_window();
  if (!current) return false;  // nothing in front: the keys would go nowhere
  return !window || current == window;
}

std::optional<std::size_t> run_typing_step(Desktop& desktop, const TypingStep& step, std::optional<std::uint64_t> window,
                                           std::chrono::milliseconds erase_pause, std::stop_token stop) {
  if (step.erase == 0 && step.type.empty()) return 0;
  if (!still_in_front(desktop, window)) return std::nullopt;
  if (step.erase > 0) {
    erase_chars(desktop, step.erase);
    pause_for(desktop, erase_pause);
  }
  return step.type.empty() ? 0 : type_unicode_text(desktop, step.type, stop);
}

Delivery retype_difference(Desktop& desktop, std::string_view old_text, std::string_view new_text,
                           std::optional<std::uint64_t> window, bool terminal, std::stop_token stop) {
  auto step = retype_plan(old_text, new_text);
  std::string rest;
  if (terminal && step.type.find('\n') != std::string::npos) rest = std::exchange(step.type, "");
  const auto typed = run_typing_step(desktop, step, window, kRetypePause, stop);
  // What the target was not ready to have typed goes by paste, after what it got.
  if (typed && *typed < step.type.size()) rest = step.type.substr(*typed);
  if (typed && rest.empty()) return Delivery::delivered;
  // A locker took the screen while the text went in (its watch stopped the typing): the rest
  // would go into its password box, so the whole text waits on the clipboard.
  if (!typed || !still_in_front(desktop, window) || screen_locked(desktop)) {
    // The preview is in a window that is no longer in front: leave it alone and keep the
    // text where the user can paste it.
    write_clipboard_text(desktop, new_text);
    return Delivery::on_clipboard;
  }
  if (paste_text(desktop, rest, terminal)) return Delivery::delivered;
  // The paste left the rest on the clipboard, and its keys may be read late: the clipboard
  // keeps offering exactly what they meant.
  return rest == new_text ? Delivery::on_clipboard : Delivery::rest_on_clipboard;
}

bool claim_target_window(Desktop& desktop, InjectorState& injector) {
  if (!desktop.focus) return true;
  const auto current = desktop.focus->foreground_window();
  if (!current) return false;  // nothing in front to type into
  auto record = injector.record.lock();
  if (!record->target_window) {
    record->target_window = current;
    return true;
  }
  return record->target_window == current;
}

Delivery deliver_final_text(Desktop& desktop, InjectorState& injector, std::string_view final_text) {
  std::string old;
  polish::SessionContext context;
  std::optional<std::uint64_t> window;
  {
    // A live step still under way settles what it typed first.
    std::lock_guard typing(injector.typing);
    auto record = injector.record.lock();
    old = record->typed_text;
    record->typed_text = std::string(final_text);
    context = record->context;
    window = record->target_window;
  }
  if (!context.has_target && !(desktop.focus && desktop.focus->has_input_target())) {
    write_clipboard_text(desktop, final_text);
    return Delivery::on_clipboard;
  }
  const bool terminal = polish::is_terminal_app(context);
  if (!old.empty()) {
    if (old != final_text)
      return retype_difference(desktop, old, final_text, window, terminal, injector.stop.get_token());
  } else if (!final_text.empty()) {
    return paste_text(desktop, final_text, terminal) ? Delivery::delivered : Delivery::on_clipboard;
  }
  return Delivery::delivered;
}

bool paste_final_text_blocking(Desktop& desktop, std::string_view text, const polish::SessionContext& context) {
  if (text.empty()) return true;
  return paste_text(desktop, text, polish::is_terminal_app(context));
}

std::string collapse_doubled_list_markers(std::string_view text) {
  static const auto numbers = polish::Regex::fixed(R"((?m)^(\d+\.\s+)\d+\.\s+)");
  static const auto bullets = polish::Regex::fixed(R"((?m)^([-*•]\s+)[-*•]\s+)");
  return bullets.replace_all(numbers.replace_all(text, "$1"), "$1");
}

void stopped_short(InjectorRecord& record, std::size_t untyped) {
  record.typed_text.resize(record.typed_text.size() - std::min(untyped, record.typed_text.size()));
  record.closed = true;
}

bool type_pending_text(Desktop& desktop, InjectorState& injector) {
  std::optional<std::string> pending;
  {
    auto record = injector.record.lock();
    pending.swap(record->pending_line_start);
  }
  if (!pending || pending->empty()) return true;
  // The held-back text is the end of typed_text: whatever of it is not typed comes off.
  const auto typed = type_unicode_text(desktop, *pending, injector.stop.get_token());
  if (typed == pending->size()) return true;
  stopped_short(*injector.record.lock(), pending->size() - typed);
  return false;
}

Delivery replace_injected_text(Desktop& desktop, InjectorState& injector, std::string_view final_text) {
  type_pending_text(desktop, injector);
  std::string old;
  bool terminal = false;
  std::optional<std::uint64_t> window;
  {
    // What is in the window: the preview (the polish answer repeated it), or the preview
    // and the polish typed after it, as far as the typing got.
    std::lock_guard typing(injector.typing);
    auto record = injector.record.lock();
    old = record->typed_text;
    record->typed_text = std::string(final_text);
    terminal = polish::is_terminal_app(record->context);
    window = record->target_window;
  }
  if (old != final_text) {
    const auto retyped = retype_difference(desktop, old, final_text, window, terminal, injector.stop.get_token());
    if (retyped != Delivery::delivered) return retyped;
  }
  // A stopped typing (the screen locked) sends no more keys, the repair's included.
  if (final_text.find('\n') == std::string_view::npos || !desktop.focus || injector.stop.stop_requested())
    return Delivery::delivered;
  pause_for(desktop, kReadBackDelay);
  const auto field = desktop.focus->read_focused_element_text();
  if (!field) return Delivery::delivered;
  const auto collapsed = collapse_doubled_list_markers(*field);
  if (collapsed == *field) return Delivery::delivered;
  const auto trimmed_final = polish::trim(final_text);
  if (collapsed.find(trimmed_final) == std::string::npos || polish::trim(collapsed) != trimmed_final)
    return Delivery::delivered;
  if (!still_in_front(desktop, window)) return Delivery::delivered;
  send_chord(desktop, platform::kVkControl, platform::kVkA);
  pause_for(desktop, kSelectAllPause);
  paste_text(desktop, final_text, terminal);
  return Delivery::delivered;
}

}  // namespace vl::injector
