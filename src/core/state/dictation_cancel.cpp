// Cancel (Esc, the cancel command, a start that threw) and failure of a dictation. Both move
// the dictation number on first, so a start still on its way stops acting, then pay the mute
// debt; cancel also empties the capture record and takes back what live typing typed.
#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "audio/engine/level_meter.hpp"
#include "audio/volc_asr/volc_session.hpp"
#include "common/text_util.hpp"
#include "core/state/dictation.hpp"
#include "core/state/dictation_phase.hpp"
#include "core/state/final_transcript.hpp"
#include "core/state/finish.hpp"
#include "core/state/text.hpp"
#include "system/hotkey/hook_state.hpp"
#include "system/hotkey/win_hook.hpp"
#include "system/injector/delivery.hpp"
#include "system/injector/injector_state.hpp"

namespace vl::state {

namespace {

constexpr std::chrono::milliseconds kErrorHideDelay{2600};
// Longest wait for the cancelling Esc to be let go before the live preview is erased.
constexpr std::chrono::milliseconds kKeyboardFreeWait{10000};
// Longest wait of the context read for a held trigger: the longest recording.
constexpr std::chrono::milliseconds kTriggerLetGoWait{180'000};
// After a grab has ended, how long the window in front may take to show its focused element
// again, and how often it is looked at meanwhile.
constexpr std::chrono::milliseconds kFocusBackWait{400};
constexpr std::chrono::milliseconds kFocusBackLook{40};

// While a grabbed trigger (a combination, an F-key) is down, the program's own grab holds the
// keyboard, and X takes the focus from the window in front for that long: GTK then reports
// no active window and no focused element, and a selection read finds none. So the read
// waits until the key is let go (for a hold-to-talk dictation, when its finish begins), as
// long as this dictation is the current one and its context is still wanted. True when a
// grab held the keyboard at first.
bool wait_for_the_trigger_to_let_go(AppState& state, uint64_t generation) {
  if (!hotkey::keyboard_held_by_trigger(*hotkey::hotkey_hook_state().lock())) return false;
  hotkey::wait_until_keyboard_free(hotkey::hotkey_hook_state(), kTriggerLetGoWait, [&state, generation] {
    if (*state.dictation_generation->lock() != generation) return false;
    auto read = state.context_read.lock();
    return read->generation == generation && !read->closed;
  });
  return true;
}

// The selection read. Right after a grab has ended the window in front has the focus back by
// X's account, but shows it only once it has handled that news: until then it names no
// focused element. So after a grab it is looked at again, briefly, while it names none.
// Every other answer is final and ends the look at once: the finish waits for it, and an
// application off the accessibility bus (xterm) or an element with no selection would only
// hold the text back.
FocusedSelectionRead read_selection_at_the_trigger(AppState& state, const DictationServices& services,
                                                   bool after_a_grab) {
  FocusedSelectionRead read = desktop_selection(state, services);
  const auto until = std::chrono::steady_clock::now() + kFocusBackWait;
  while (after_a_grab && read.focus_unnamed && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kFocusBackLook);
    read = desktop_selection(state, services);
  }
  return read;
}

}  // namespace

void release_hook_dictation() {
  auto hook = hotkey::hotkey_hook_state().lock();
  hook->dictation_active = false;
  hook->started_by_hold = false;
  // Whether the trigger is down stays the hook's own: the press that stopped this dictation
  // may not be released yet, and its release must still end that press, or the next tap
  // would be taken for it and start nothing.
  ++hook->press_generation;  // a pending delayed start is void
  hotkey::ring_grabs_bell(*hook);
}

void stop_starts_on_their_way(AppState& state) {
  state.stopped_through = state.start_tickets;
  state.hook_starts_stopped = hotkey::hotkey_hook_state().lock()->starts_on_their_way;
}

void cancel_active_dictation(const std::shared_ptr<AppState>& state) {
  bool recording = false;
  {
    // Under the number lock, where a start checks its ticket and then sets the recording
    // flag: a start on its way either records before this, and is cancelled below, or finds
    // itself stopped. An Esc the hook took right after the trigger must not leave that start
    // to record with nobody to end it.
    auto number = state->dictation_generation->lock();
    recording = state->is_recording->exchange(false);
    stop_starts_on_their_way(*state);
  }
  // Past the recording a finish may run: it is left to complete.
  if (!recording) return;
  end_dictation_generation(*state);
  state->auto_mute->restore_output_mute();
  release_hook_dictation();
  auto& engine = *state->engine;
  stop_engine_task(engine);
  if (engine.volc) volc::stop_capture(*engine.volc->live_state);
  engine::reset_level_meter();
  {
    std::lock_guard lock(engine.recording->mutex);
    engine.recording->state.recording = false;
    engine.recording->state.last_mic_use_at = RecordingState::Clock::now();
  }
  reset_recording_state(*engine.recording);
  engine::reset_level_meter();

  auto services = state->dictation_services.copy();
  std::shared_ptr<injector::InjectorState> typed;
  {
    std::shared_ptr<injector::InjectorState> live;  // released after the state lock
    auto inner = state->inner.lock();
    if (inner->sandbox_dictation) {
      // Takes the live preview back out of the sandbox.
      inner->sandbox_text = inner->sandbox_base_text;
      live = std::move(inner->live_typing);
    } else {
      typed = std::move(inner->live_typing);
    }
  }
  if (typed && services) erase_live_preview(*state, *services, *typed);
  show_dictation_phase(*state, PhaseIdle{});
}

void erase_live_preview(AppState& state, const DictationServices& services, injector::InjectorState& live) {
  if (!stop_live_typing(live)) return;
  // The Esc that cancelled holds the keyboard until it is released: backspaces sent before
  // would go to the program's own hook, and the preview would stay.
  const bool free = hotkey::wait_until_keyboard_free(hotkey::hotkey_hook_state(), kKeyboardFreeWait);
  const auto typed = take_typed_in_window(live);
  if (typed.count == 0) return;
  if (!free) {
    spdlog::warn("cancel: the keyboard stayed held; the live preview ({} characters) is left in place", typed.count);
    return;
  }
  // Only the window that received the typing loses characters.
  auto desktop = injector::desktop_from(state.platform);
  if (!injector::still_in_front(desktop, typed.window)) {
    spdlog::info("cancel: the window typed into is no longer in front; its preview is left alone");
    return;
  }
  desktop_erase(state, services, typed.count);
}

void fail_dictation(const std::shared_ptr<AppState>& state, const std::string& message) {
  state->is_recording->store(false);
  end_dictation_generation(*state);
  state->auto_mute->restore_output_mute();
  release_hook_dictation();
  // A live decode or a watchdog of the failed dictation must not go on working for it.
  stop_engine_task(*state->engine);
  show_dictation_phase(*state, PhaseError{message});

  auto services = state->dictation_services.copy();
  if (services && services->schedule_pill_hide) {
    services->schedule_pill_hide(kErrorHideDelay);
  } else if (services && services->tasks) {
    schedule_pill_hide(state, kErrorHideDelay, services->tasks);
  }
}

void capture_session_context(const std::shared_ptr<AppState>& state, uint64_t generation) {
  auto services = state->dictation_services.copy();
  if (!services) {
    std::function<void()> wake;
    {
      auto read = state->context_read.lock();
      if (read->generation != generation) return;
      read->pending = false;  // nothing to wait for
      wake = std::move(read->wake);
    }
    if (wake) wake();
    return;
  }
  const bool after_a_grab = wait_for_the_trigger_to_let_go(*state, generation);
  ForegroundApp target = desktop_foreground(*state, *services);
  FocusedSelectionRead selection = read_selection_at_the_trigger(*state, *services, after_a_grab);
  const bool desktop = lexicon::ascii_lower(target.exe_name) == "explorer.exe" &&
                       (target.window_title.empty() || target.window_title == "Program Manager");
  // Nothing in front (no window, or on X11 one that has gone, is hidden or lacks the focus,
  // the root, the desktop or a dock): the keys would go nowhere unless a field there takes
  // them.
  SessionContext context{target.process_name,    target.exe_name,      target.window_title,
                         selection.selected_text, selection.element_text,
                         selection.takes_text || (!desktop && !target.nothing_in_front), target.window_class};
  const bool rewrite = !context.selected_text.empty();
  // Whether this dictation rewrites is decided here; when it does not, the log says which step
  // of the read found nothing.
  if (rewrite) {
    spdlog::info("dictation context: a selection of {} characters", lexicon::char_count(context.selected_text));
  } else {
    spdlog::info("dictation context: no selection: {}",
                 selection.none_found.empty() ? std::string("none in the focused element") : selection.none_found);
  }

  // Stored only for the dictation that started this thread, while it records: a late read
  // of an earlier dictation never replaces the context of the next one.
  bool listening = false;
  std::function<void()> wake;
  {
    auto number = state->dictation_generation->lock();
    if (*number != generation) return;
    {
      auto read = state->context_read.lock();
      if (read->generation != generation) return;
      read->pending = false;
      wake = std::move(read->wake);
      if (read->closed) {
        // A selection read this late cannot turn the dictation into a rewrite any more.
        spdlog::warn("dictation context: read only after the finish went on ({} selected bytes); not used",
                     context.selected_text.size());
        return;
      }
    }
    auto inner = state->inner.lock();
    if (inner->live_typing) set_live_typing_context(*inner->live_typing, context);
    inner->context = context;
    if (rewrite) inner->dictation_mode = DictationMode::rewriteSelection;
    listening = state->is_recording->load() && !state->is_finishing->load();
  }
  // The finish waiting for this read goes on now that the context is stored.
  if (wake) wake();
  // Once the user has stopped speaking the pill shows the finish, not the listening form.
  if (rewrite && listening) show_dictation_phase(*state, PhaseListening{"", DictationMode::rewriteSelection});
}

}  // namespace vl::state
