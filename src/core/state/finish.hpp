// The finish of a dictation, from the second tap (or stop_dictation) to the closing phase:
// tail wait, unmute, final transcript, snapshot of what the run needs, backend choice,
// polishing, delivery, hit counts, learning from a rewritten selection, the history record,
// the closing phase and the task that learns from the user's later edits.
// One run at a time (the finishing flag). Once the tail wait is over the dictation no
// longer records, and a cancel (Esc, cancel_dictation) leaves the run to complete.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/polish/llm_stream.hpp"
#include "core/polish/scenes.hpp"
#include "core/state/final_transcript.hpp"
#include "core/state/history.hpp"
#include "core/state/live_typing.hpp"
#include "core/state/polish_step.hpp"
#include "system/injector/delivery.hpp"

namespace vl::state {

class AppState;

inline constexpr std::chrono::milliseconds kTailWait{100};
inline constexpr std::chrono::milliseconds kCompletedHide{380};
inline constexpr std::chrono::milliseconds kClipboardHide{2600};
inline constexpr std::chrono::milliseconds kErrorHide{2600};
inline constexpr std::string_view kUploadPhaseText = "云端语音转写中…";
inline constexpr std::string_view kClipboardPhaseText = "已暂存剪贴板 · Ctrl+V 粘贴";
// The target has the start of the text and the clipboard the rest, whose paste the window
// may still read once it answers again: no instruction to paste, which could double it.
inline constexpr std::string_view kRestOnClipboardPhaseText = "窗口未响应 · 余下文字已暂存剪贴板";
inline constexpr std::string_view kDefaultCloudRoot = "https://api.vocalith.app";

// The desktop operations the finish reaches. Every member may be empty: the finish then
// does the least that keeps the program consistent (phases stored and emitted, the text on
// no clipboard). The blocking ones run on the blocking pool.
struct DictationDesktop {
  // Stores the phase, shows or hides the pill, emits; and the delayed hide.
  std::function<void(AppState&, DictationPhase)> set_phase;
  std::function<void(const std::shared_ptr<AppState>&, std::chrono::milliseconds)> schedule_hide;
  // The focused element takes text, or a foreground window exists. Blocking.
  std::function<bool()> has_input_target;
  // A locker holds the screen and the keyboard, or the session says it is locked. Blocking.
  std::function<bool()> screen_locked;
  // Replaces the clipboard's text; false when it could not. Blocking.
  std::function<bool(const std::string&)> write_clipboard;
  // Takes the clipboard ahead of the paste the delivery is going to make into this target,
  // so that the paste only has to put its text there (the user's clipboard is copied now).
  // Blocking.
  std::function<void(const polish::SessionContext& context)> prepare_paste;
  // Pastes into the target (restoring the clipboard afterwards); false when the paste did
  // not happen or the target never fetched it: the text is on the clipboard then. Blocking.
  std::function<bool(const std::string& text, const polish::SessionContext& context)> paste_final_text;
  // Brings live-typed text in line with the final text, or pastes it when nothing was
  // typed; says what it left on the clipboard when not all went in. Blocking.
  std::function<injector::Delivery(injector::InjectorState&, const std::string& text)> deliver_final_text;
  // Brings the text typed while the answer streamed in line with the final text; says what
  // it left on the clipboard when not all went in. Blocking.
  std::function<injector::Delivery(injector::InjectorState&, const std::string& text)> replace_injected_text;
  // Whether the streamed polish may be typed into the target; resets the stream bookkeeping.
  std::function<bool(injector::InjectorState&)> prepare_injection_target;
  // The observer through which streamed fragments are typed or previewed.
  std::function<polish::FragmentObserver(LiveTypingSink)> make_live_typing_sink;
  // The executable file name of the window in front, and the focused field's text. Blocking.
  std::function<std::string()> foreground_exe_name;
  std::function<std::optional<std::string>()> read_focused_element_text;
};

// Everything a run uses besides the state.
struct FinishEnv {
  // The blocking pool, required: the run posts jobs there that nothing awaits, so the pool's
  // owner must outlive them and join them. A run without one does nothing.
  boost::asio::any_io_executor blocking;
  TranscriptServices transcript;
  PolishRequestFn polish_request;
  DictationDesktop desktop;
  std::string cloud_root{kDefaultCloudRoot};
  std::chrono::milliseconds tail_wait = kTailWait;
  // Longest wait, once the transcript is in, for the focused window's context read still
  // out (it decides whether the words rewrite a selection).
  std::chrono::milliseconds context_wait{1500};
  // Delays of the learning task's two attempts.
  std::chrono::milliseconds learn_first_delay{5500};
  std::chrono::milliseconds learn_second_delay{6800};
};

// Runs the finish of the recording dictation on the caller's executor (the runtime). Returns
// at once when nothing records or another finish runs; when nothing records yet but a start
// is on its way, that start does not begin (the stop was meant for it). Reports everything
// through the phase, the banner and the state; never throws out of the task.
boost::asio::awaitable<void> finish_dictation(std::shared_ptr<AppState> state, FinishEnv env);

// The phase as the finish sets it when no desktop setter is given: stored under the state
// lock, then "state-changed" emitted.
void store_phase(AppState& state, DictationPhase phase);

}  // namespace vl::state
