#include "system/injector/live_typing.hpp"

#include <algorithm>

#include <unicode/uchar.h>

#include "common/text.hpp"

namespace vl::injector {

namespace {

constexpr std::chrono::milliseconds kLiveErasePause{4};
constexpr std::size_t kMaxLiveCorrection = 7;
constexpr std::size_t kMaxHeldMarker = 4;
constexpr std::u32string_view kTrailingPunctuation = U"。，、！？；：.,!?;:… ";

std::size_t common_prefix(std::u32string_view a, std::u32string_view b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

// Unicode alphabetic or numeric (u_isalnum would miss non-decimal numbers).
bool is_alnum(char32_t c) {
  const auto ch = static_cast<UChar32>(c);
  return u_isUAlphabetic(ch) || (U_GET_GC_MASK(ch) & U_GC_N_MASK) != 0;
}

}  // namespace

std::string trim_trailing_punctuation(std::string_view text) {
  auto cps = polish::to_code_points(text);
  while (!cps.empty() && kTrailingPunctuation.find(cps.back()) != std::u32string_view::npos) cps.pop_back();
  return polish::to_utf8(cps);
}

std::optional<TypingStep> plan_live_partial(InjectorRecord& record, std::string_view local, bool streaming) {
  if (record.closed) return std::nullopt;
  auto trimmed = trim_trailing_punctuation(local);
  // A line break typed into a terminal runs the line: live typing there stops before it,
  // and the final delivery pastes the rest.
  if (polish::is_terminal_app(record.context)) trimmed = trimmed.substr(0, trimmed.find('\n'));
  if (trimmed.empty()) return std::nullopt;
  if (polish::lower(record.context.exe_name).find("vocalith") != std::string::npos) return std::nullopt;
  const auto trimmed_cps = polish::to_code_points(trimmed);
  std::u32string next = trimmed_cps;
  if (!streaming && !record.last_partial.empty()) {
    const auto last = polish::to_code_points(record.last_partial);
    next = trimmed_cps.substr(0, common_prefix(last, trimmed_cps));
  }
  record.last_partial = trimmed;
  if (next.empty()) return std::nullopt;

  const auto typed = polish::to_code_points(record.typed_text);
  const auto i = common_prefix(typed, next);
  const auto tail = std::u32string_view(typed).substr(i);
  if (tail.size() < kMaxLiveCorrection && tail.find(U'\n') == std::u32string_view::npos) {
    record.typed_text = polish::to_utf8(next);
    if (streaming) record.stream_baseline = record.typed_text;
    return TypingStep{tail.size(), polish::to_utf8(std::u32string_view(next).substr(i))};
  }

  // Too much to take back: append only, never erase.
  const auto base = polish::to_code_points(streaming && !record.stream_baseline.empty() ? record.stream_baseline
                                                                                        : record.typed_text);
  std::u32string to_type;
  if (next.starts_with(base)) {
    to_type = next.substr(base.size());
  } else if (std::none_of(base.begin(), base.end(), is_alnum)) {
    to_type = next;
  } else {
    const auto k = static_cast<std::size_t>(std::count_if(base.begin(), base.end(), is_alnum));
    std::size_t seen = 0;
    for (std::size_t pos = 0; pos < next.size(); ++pos) {
      if (is_alnum(next[pos]) && ++seen == k) {
        if (static_cast<std::size_t>(std::count_if(next.begin(), next.end(), is_alnum)) > k) to_type = next.substr(pos + 1);
        break;
      }
    }
  }
  if (streaming && (!to_type.empty() || next.size() < base.size())) record.stream_baseline = polish::to_utf8(next);
  if (to_type.empty()) return std::nullopt;
  auto text = polish::to_utf8(to_type);
  record.typed_text += text;
  return TypingStep{0, std::move(text)};
}

void type_live_partial(Desktop& desktop, InjectorState& injector, std::string_view local, bool streaming) {
  std::lock_guard typing(injector.typing);
  if (!claim_target_window(desktop, injector)) return;
  std::optional<TypingStep> step;
  {
    auto record = injector.record.lock();
    step = plan_live_partial(*record, local, streaming);
  }
  if (!step) return;
  const auto typed = run_typing_step(desktop, *step, std::nullopt, kLiveErasePause, injector.stop.get_token());
  if (typed && *typed < step->type.size()) stopped_short(*injector.record.lock(), step->type.size() - *typed);
}

namespace {

// In a terminal: types nothing from the step's first line break on, now or later.
void hold_at_line_break(InjectorRecord& record, TypingStep& step) {
  const auto at = step.type.find('\n');
  if (at == std::string::npos || !polish::is_terminal_app(record.context)) return;
  // typed_text ends with the step's text: drop what is not typed.
  record.typed_text.resize(record.typed_text.size() - (step.type.size() - at));
  step.type.resize(at);
  record.held_at_line_break = true;
}

}  // namespace

std::optional<TypingStep> plan_polish_delta(InjectorRecord& record, std::string_view delta) {
  if (record.closed) return std::nullopt;
  record.polish_text += delta;
  if (record.held_at_line_break) return std::nullopt;
  TypingStep step;
  if (record.polish_diverged) {
    record.typed_text += delta;
    step = {0, std::string(delta)};
  } else {
    if (record.polish_base.starts_with(record.polish_text)) return std::nullopt;
    record.polish_diverged = true;
    const auto base = polish::to_code_points(record.polish_base);
    const auto text = polish::to_code_points(record.polish_text);
    const auto i = common_prefix(base, text);
    record.typed_text = record.polish_text;
    step = {base.size() - i, polish::to_utf8(std::u32string_view(text).substr(i))};
  }
  hold_at_line_break(record, step);
  return step;
}

bool is_list_marker_char(char32_t c) {
  return (c >= U'0' && c <= U'9') || c == U' ' || c == U'*' || c == U'-' || c == U'.' || c == U'•';
}

void type_polish_delta(Desktop& desktop, InjectorState& injector, std::string_view delta) {
  if (delta.empty()) return;
  std::lock_guard typing(injector.typing);
  if (!claim_target_window(desktop, injector)) return;
  std::optional<TypingStep> step;
  {
    auto record = injector.record.lock();
    step = plan_polish_delta(*record, delta);
  }
  if (!step) return;
  if (step->erase > 0) {
    erase_chars(desktop, step->erase);
    pause_for(desktop, kLiveErasePause);
  }
  // typed_text ends with the step's text: once a typing stops short, what was not typed of
  // it comes off, and nothing after it is typed. The characters between line breaks go out
  // as one run: each run may point spare keycodes at its characters, and every such keymap
  // change is a round of work for every client of the display (the window manager reloads
  // its keymap and grabs its keys again), so one per character would keep the desktop busy
  // for seconds after a long answer.
  std::size_t left = step->type.size();
  std::string run;
  const auto type_run = [&] {
    const auto typed = type_unicode_text(desktop, run, injector.stop.get_token());
    if (typed < run.size()) stopped_short(*injector.record.lock(), left + run.size() - typed);
    const bool whole = typed == run.size();
    run.clear();
    return whole;
  };
  for (char32_t c : polish::to_code_points(step->type)) {
    const std::size_t own = polish::to_utf8(c).size();
    if (c == U'\n') {
      if (!run.empty() && !type_run()) return;
      if (!type_pending_text(desktop, injector)) {
        stopped_short(*injector.record.lock(), left);
        return;
      }
      send_chord(desktop, platform::kVkShift, platform::kVkEnter);
      injector.record.lock()->pending_line_start = std::string();
      left -= own;
      continue;
    }
    left -= own;
    auto record = injector.record.lock();
    auto& pending = record->pending_line_start;
    if (!pending) {
      run += polish::to_utf8(c);
      continue;
    }
    *pending += polish::to_utf8(c);
    const auto held = polish::to_code_points(*pending);
    if (held.size() <= kMaxHeldMarker && std::all_of(held.begin(), held.end(), is_list_marker_char)) continue;
    run += *pending;
    pending.reset();
  }
  if (!run.empty()) type_run();
}

}  // namespace vl::injector
