/*
 * Builds the table of closures through which a dictation's finish reaches the desktop. One
 * injector desktop is shared by the clipboard, paste and typing closures and lives as long as the
 * last of them; the focus and lock backends are held the same way. Members that depend on a
 * backend are set only when it exists, so a caller must test them before calling. The phase setter
 * and the live-typing sink need no backend.
 */
#include "core/state/dictation_desktop.hpp"

#include "common/text.hpp"
#include "core/state/app_state.hpp"
#include "core/state/dictation.hpp"
#include "core/state/dictation_phase.hpp"
#include "core/state/live_typing.hpp"
#include "system/hotkey/hook_state.hpp"
#include "system/hotkey/win_hook.hpp"
#include "system/injector/delivery.hpp"

namespace vl::state {

bool prepare_injection_target(injector::InjectorState& injector, platform::FocusQueries* focus) {
  auto record = injector.record.lock();
  // The name is lowered first, so "Vocalith.exe" matches too. Returning here leaves the stream
  // bookkeeping untouched.
  if (polish::lower(record->context.exe_name).find("vocalith") != std::string::npos) return false;
  // With "abc" typed so far, the base becomes "abc" and the polish text empty. This reset stands
  // even when the answer below is false.
  record->polish_base = record->typed_text;
  record->polish_text.clear();
  record->polish_diverged = false;
  record->pending_line_start.reset();
  if (record->context.has_target) return true;
  return focus && focus->has_input_target();
}

DictationDesktop make_dictation_desktop(const platform::Platform& platform, boost::asio::any_io_executor tasks) {
  auto desk = std::make_shared<injector::Desktop>(injector::desktop_from(platform));
  // Set on the shared desktop, so the closures below see it whichever of them runs.
  desk->wait_keyboard_free = [](std::chrono::milliseconds limit) {
    return hotkey::wait_until_keyboard_free(hotkey::hotkey_hook_state(), limit);
  };
  desk->own_keys_grabbed = [] { return hotkey::hotkey_hook_state().lock()->own_keys_grabbed; };
  auto focus = platform.focus;
  DictationDesktop d;
  if (focus) {
    d.has_input_target = [focus] { return focus->has_input_target(); };
    d.foreground_exe_name = [focus] { return focus->foreground_app_info().exe_name; };
    d.read_focused_element_text = [focus] { return focus->read_focused_element_text(); };
  }
  if (auto lock = platform.session_lock) d.screen_locked = [lock] { return lock->locked(); };
  // Set even without a focus backend: the null pointer then turns the live query into false.
  d.prepare_injection_target = [focus](injector::InjectorState& state) {
    return prepare_injection_target(state, focus.get());
  };
  if (desk->clipboard)
    d.write_clipboard = [desk](const std::string& text) { return injector::write_clipboard_text(*desk, text); };
  // Needs both backends, whereas the paste itself is bound with input alone.
  if (desk->input && desk->clipboard) {
    d.prepare_paste = [desk](const polish::SessionContext& context) {
      injector::prepare_paste(*desk, polish::is_terminal_app(context));
    };
  }
  if (desk->input) {
    d.paste_final_text = [desk](const std::string& text, const polish::SessionContext& context) {
      // False when the target never fetched the paste: the text stayed on the clipboard.
      return injector::paste_final_text_blocking(*desk, text, context);
    };
    d.deliver_final_text = [desk](injector::InjectorState& state, const std::string& text) {
      return injector::deliver_final_text(*desk, state, text);
    };
    d.replace_injected_text = [desk](injector::InjectorState& state, const std::string& text) {
      return injector::replace_injected_text(*desk, state, text);
    };
  }
  d.make_live_typing_sink = [](LiveTypingSink sink) -> polish::FragmentObserver {
    return [sink = std::move(sink)](std::string_view fragment, bool first) { inject_stream_delta(sink, fragment, first); };
  };
  d.set_phase = [](AppState& state, DictationPhase phase) { set_dictation_phase(state, std::move(phase)); };
  // An empty executor tests false; the hide's coroutine would have nowhere to run.
  if (tasks) {
    d.schedule_hide = [tasks](const std::shared_ptr<AppState>& state, std::chrono::milliseconds delay) {
      schedule_pill_hide(state, delay, tasks);
    };
  }
  return d;
}

}  // namespace vl::state
