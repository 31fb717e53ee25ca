// Bringing the target to the final text: paste when nothing was typed live, backspaces and
// Unicode typing of the difference after a live preview, the clipboard when there is no
// target. Erasing only ever happens while the window the program typed into is still in
// front: backspaces never go to another window. What does not reach the target is left on
// the clipboard by the delivery that knows what is missing, and nothing writes over it: once
// the paste keys of a rest went out, a target that reads them late (a stalled application)
// still fetches exactly that rest, so it ends with the text once. Blocking; run on the
// blocking pool with no lock held (the injector lock is taken only briefly inside).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "system/injector/injector_state.hpp"
#include "system/injector/typing.hpp"

namespace vl::injector {

// Where a delivery left the final text.
enum class Delivery {
  delivered,          // the target has it
  on_clipboard,       // the clipboard has all of it; the target got none of it from the delivery
  // The target has the start of it (typed); the clipboard has the rest, and the paste keys
  // for that rest may still be waiting in a target that has stopped reading.
  rest_on_clipboard,
};

// Backspaces, then the characters to type.
struct TypingStep {
  std::size_t erase = 0;
  std::string type;
  friend bool operator==(const TypingStep&, const TypingStep&) = default;
};

// From `old_text` to `new_text` over their common character prefix.
TypingStep retype_plan(std::string_view old_text, std::string_view new_text);

// True when a window is in front and it is `window`, or nothing was typed yet (`window`
// empty); also when the focus cannot be asked.
bool still_in_front(Desktop& desktop, std::optional<std::uint64_t> window);

// Runs a step: the backspaces (then `erase_pause`), then the typing. Gives how many bytes of
// `step.type` were typed (less than all when the typing stopped short, see
// type_unicode_text); sends nothing and gives nullopt when the window the text went into is no
// longer in front.
std::optional<std::size_t> run_typing_step(Desktop& desktop, const TypingStep& step, std::optional<std::uint64_t> window,
                                           std::chrono::milliseconds erase_pause, std::stop_token stop = {});

// retype_plan run with a 6 ms pause after the backspaces; the typing ends early at `stop`.
// In a terminal a part that holds a line break is pasted, not typed (a typed line break runs
// the line), and so is what is left when the typing stopped short. When the window moved, or
// the screen is locked when a rest is left, `new_text` goes to the clipboard; when nobody
// fetched the paste of a rest, that rest stays there (the whole of `new_text` when the
// target got none of it).
Delivery retype_difference(Desktop& desktop, std::string_view old_text, std::string_view new_text,
                           std::optional<std::uint64_t> window, bool terminal = false, std::stop_token stop = {});

// Live inline typing on, dictate mode: pastes the text, or retypes the live preview into it
// (ended early by the injector's stop, as the screen lock's watch requests it).
// The clipboard gets the text when there is no target or the window typed into is no longer
// in front, and what nobody fetched of a paste (see Delivery).
Delivery deliver_final_text(Desktop& desktop, InjectorState& injector, std::string_view final_text);

// Pastes a non-empty text at the caret (over the selection in rewrite-selection mode),
// Shift+Insert in a terminal. False when the target did not fetch it: the text is on the
// clipboard then.
bool paste_final_text_blocking(Desktop& desktop, std::string_view text, const polish::SessionContext& context);

// After a streamed polish was typed live: types what is held back, retypes the difference,
// and repairs list markers an editor doubled; the injector's stop ends the typing and skips
// the repair. The clipboard gets what did not reach the target, as retype_difference says.
Delivery replace_injected_text(Desktop& desktop, InjectorState& injector, std::string_view final_text);

// "1. 1. x" → "1. x" and "- - x" → "- x" at line starts.
std::string collapse_doubled_list_markers(std::string_view text);

// Types and clears the held-back line start; false when its typing stopped short.
bool type_pending_text(Desktop& desktop, InjectorState& injector);

// A typing of the record stopped short: the last `untyped` bytes of typed_text never went
// out. Nothing more is typed live; the final delivery brings the rest.
void stopped_short(InjectorRecord& record, std::size_t untyped);

// Records the foreground window as the target when nothing was typed yet; false when nothing
// is in front or the record names another window than the one in front now (nothing may be
// typed then).
bool claim_target_window(Desktop& desktop, InjectorState& injector);

}  // namespace vl::injector
