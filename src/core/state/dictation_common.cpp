// The pieces start, cancel, failure and the context thread share: the dictation number, the
// phase setter's fallback, the engine task's stop slot.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/state/dictation.hpp"
#include "core/state/dictation_phase.hpp"
#include "core/state/text.hpp"
#include "system/hotkey/hook_state.hpp"
#include "system/injector/injector_state.hpp"
#include "system/injector/typing.hpp"
#include "core/state/snapshot.hpp"

namespace vl::state {

// Work begun under the old number compares it under this same lock and gives up: a context read
// started as 7 finds 8 and stores nothing.
uint64_t end_dictation_generation(AppState& state) {
  auto generation = state.dictation_generation->lock();
  return ++*generation;
}

void show_dictation_phase(AppState& state, const DictationPhase& phase) {
  auto services = state.dictation_services.copy();
  if (services && services->set_dictation_phase) {
    services->set_dictation_phase(phase);
    return;
  }
  set_dictation_phase(state, phase);
}

ForegroundApp desktop_foreground(AppState& state, const DictationServices& services) {
  if (services.foreground_app_info) return services.foreground_app_info();
  if (!state.platform.focus) return {};
  auto app = state.platform.focus->foreground_app_info();
  // The platform reports whether a window is present; the last field holds the opposite, which
  // capture_session_context reads as nothing_in_front.
  return {app.process_name, app.exe_name, app.window_title, app.window_class, !app.present};
}

FocusedSelectionRead desktop_selection(AppState& state, const DictationServices& services) {
  if (services.read_focused_selection) return services.read_focused_selection();
  if (!state.platform.focus) return {};
  auto read = state.platform.focus->read_focused_selection();
  return {read.selected_text, read.element_text, read.takes_text, read.none_found, read.focus_unnamed};
}

std::string desktop_clipboard_text(AppState& state, const DictationServices& services) {
  if (services.read_clipboard_text) return services.read_clipboard_text();
  auto desktop = injector::desktop_from(state.platform);
  // A failed read and an empty clipboard look the same to the caller.
  return injector::read_clipboard_text(desktop).value_or("");
}

void desktop_erase(AppState& state, const DictationServices& services, std::size_t count) {
  if (services.erase_chars) return services.erase_chars(count);
  auto desktop = injector::desktop_from(state.platform);
  injector::erase_chars(desktop, count);
}

std::shared_ptr<injector::InjectorState> new_live_typing(const SessionContext& context) {
  auto live = std::make_shared<injector::InjectorState>(context);
  // The hook's swallowed count runs on across dictations, so its value now is kept as the base
  // that take_typed_in_window subtracts.
  live->record.lock()->swallowed_base = hotkey::hotkey_hook_state().lock()->swallowed_text;
  return live;
}

bool stop_live_typing(injector::InjectorState& live) {
  // Closing comes first so that no new step begins; taking the typing lock then waits for a step
  // still holding it. In the other order a step could slip in after the wait.
  injector::close_typing(live);
  std::lock_guard typing(live.typing);
  return !live.record.lock()->typed_text.empty();
}

TypedInWindow take_typed_in_window(injector::InjectorState& live) {
  // Copied out in its own statement, so the hook lock is released before the typing and record
  // locks are taken.
  const auto swallowed_now = hotkey::hotkey_hook_state().lock()->swallowed_text;
  std::lock_guard typing(live.typing);
  auto record = live.record.lock();
  const auto typed = static_cast<std::int64_t>(count_scalars(record->typed_text));
  // With 12 characters typed, a base of 30 and a count of 35 now, 5 were swallowed and 7 are in
  // the window. The floor of 0 keeps a larger swallowed count from becoming a huge size_t, and so
  // a huge number of backspaces.
  const auto in_window = std::max<std::int64_t>(0, typed - (swallowed_now - record->swallowed_base));
  if (in_window != typed)
    spdlog::info("live typing: {} of {} typed characters went to a grab, not the window", typed - in_window, typed);
  // Cleared under the same locks as the count, so a second call reports 0 and the same characters
  // are not erased twice.
  record->typed_text.clear();
  record->pending_line_start.reset();
  return {static_cast<std::size_t>(in_window), record->target_window};
}

void set_live_typing_context(injector::InjectorState& live, const SessionContext& context) {
  live.record.lock()->context = context;
}

void stop_engine_task(EngineShared& engine) {
  std::shared_ptr<std::atomic<bool>> flag;
  {
    auto slot = engine.task_stop_flag->lock();
    // Taking the flag out empties the slot, so a repeated stop finds nothing to raise; the flag
    // itself is set after the slot's lock is released.
    flag = std::move(*slot);
    slot->reset();
  }
  if (flag) flag->store(true);
}

}  // namespace vl::state

namespace vl::state {

std::function<engine::MicStreamHooks(const std::shared_ptr<EngineShared>&)> capture_mic_stream_hooks(
    std::shared_ptr<platform::AudioCapture> capture, engine::MicClock now) {
  // The hooks hold the engine's separate parts, not the shared engine object itself. The capture
  // is copied at each call, not moved, so this function can make hooks more than once.
  return [capture = std::move(capture), now = std::move(now)](const std::shared_ptr<EngineShared>& shared) {
    engine::MicBufferContext context;
    context.recording = shared->recording;
    context.volc = shared->volc;
    // Looks the setting up whenever it is asked, so a switch changed after the hooks were made
    // still counts.
    context.whisper_gain_on = [settings = shared->recognition_settings] {
      return settings->lock()->enable_whisper_agc;
    };
    // The callback is fetched when the loss happens, so one installed later is still found; with
    // none set, the reason is dropped.
    context.on_capture_lost = [slot = shared->capture_lost_callback](const std::string& reason) {
      NoticeCallback callback = slot->copy();  // called with no lock held
      if (callback && *callback) (*callback)(reason);
    };
    return engine::make_mic_stream_hooks(capture, std::move(context), now);
  };
}

}  // namespace vl::state
