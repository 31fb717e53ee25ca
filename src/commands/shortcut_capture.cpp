#include "commands/shortcut_capture.hpp"

#include <fmt/format.h>

#include "commands/preference_change.hpp"
#include "core/state/app_state.hpp"
#include "core/state/recognition_settings.hpp"
#include "core/state/snapshot.hpp"

namespace vl::commands {

void apply_captured_hotkey(const std::shared_ptr<state::AppState>& state, const CommandHooks& hooks,
                           const hotkey::ShortcutCaptureResult& result) {
  state->inner.lock()->is_recording_shortcut = false;
  if (result.preset) {
    const TriggerKey preset = *result.preset;
    apply_preference_change(state, hooks, [preset](state::LLMConfig& prefs) { prefs.trigger_key = preset; });
    state::set_status_banner(*state,
                             fmt::format("✅ 全局快捷键已切换为「{}」", state::trigger_display_name(preset, {})));
  } else if (result.combination) {
    const CustomHotkeySpec combination = *result.combination;
    apply_preference_change(state, hooks, [&combination](state::LLMConfig& prefs) {
      prefs.custom_hotkey = combination;
      prefs.trigger_key = TriggerKey::custom;
    });
    state::set_status_banner(*state, fmt::format("✅ 自定义全局快捷键已生效：「{}」", combination.label));
  } else {
    state::emit_state_changed(*state);
  }
}

void start_shortcut_capture(const std::shared_ptr<state::AppState>& state, const CommandHooks& hooks) {
  state->inner.lock()->is_recording_shortcut = true;
  // The page prompts for the new key before the hook starts swallowing keys.
  state::emit_state_changed(*state);
  auto callback = std::make_shared<std::function<void(const hotkey::ShortcutCaptureResult&)>>(
      [state, hooks](const hotkey::ShortcutCaptureResult& result) { apply_captured_hotkey(state, hooks, result); });
  decltype(callback) dropped;
  {
    auto hook = hotkey::hotkey_hook_state().lock();
    hook->capture_mode = true;
    hook->capture_tainted = false;
    hook->captured_modifier.reset();
    dropped = std::exchange(hook->capture_callback, std::move(callback));
    hotkey::ring_grabs_bell(*hook);
  }
  // `dropped` holds a reference to the state: let it go with no lock held.
}

void cancel_shortcut_capture(const std::shared_ptr<state::AppState>& state) {
  std::shared_ptr<std::function<void(const hotkey::ShortcutCaptureResult&)>> dropped;
  {
    auto hook = hotkey::hotkey_hook_state().lock();
    hook->capture_mode = false;
    hook->capture_tainted = false;
    hook->captured_modifier.reset();
    dropped = std::move(hook->capture_callback);
    hook->capture_callback.reset();
    hotkey::ring_grabs_bell(*hook);
  }
  dropped.reset();
  state->inner.lock()->is_recording_shortcut = false;
  state::emit_state_changed(*state);
}

}  // namespace vl::commands
