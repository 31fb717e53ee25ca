#include "commands/shortcut_capture.hpp"

#include <fmt/format.h>

#include <thread>

#include "commands/preference_change.hpp"
#include "system/hotkey/win_hook.hpp"
#include "core/state/app_state.hpp"
#include "core/state/recognition_settings.hpp"
#include "core/state/snapshot.hpp"

namespace vl::commands {
namespace {

// The last grab warning put in the banner, so that it can be taken back.
Guarded<std::string>& shown_grab_warning() {
  static auto* shown = new Guarded<std::string>();
  return *shown;
}

// The running hook's outcome for the trigger applied just now. The hook takes the grab as
// soon as the change rings its bell, so the answer is normally there within milliseconds
// (or already, when the combination did not change); without a hook or a combination there
// is nothing to wait for.
std::optional<platform::CombinationGrab> wait_for_grab_outcome(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      auto hook = hotkey::hotkey_hook_state().lock();
      const auto wanted = hotkey::wanted_grabs(*hook).combination;
      if (!wanted || !hook->grabs_bell) return std::nullopt;
      if (hook->combination_grab && hook->combination_grab->combination == wanted) return hook->combination_grab->outcome;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::optional<std::string> trigger_grab_warning(const hotkey::TriggerConfig& trigger, platform::CombinationGrab outcome) {
  const std::string name = trigger.trigger_key == TriggerKey::custom
                               ? trigger.custom_hotkey.label
                               : state::trigger_display_name(trigger.trigger_key, {});
  switch (outcome) {
    case platform::CombinationGrab::held_elsewhere:
      return fmt::format("⚠️ 快捷键「{}」已被其他程序占用（例如窗口管理器）：按下时仍会开始听写，但那个程序也会响应，建议换一个快捷键",
                         name);
    case platform::CombinationGrab::no_key:
      return fmt::format("⚠️ 当前键盘上找不到快捷键「{}」的按键，它无法开始听写，请重新录制快捷键", name);
    case platform::CombinationGrab::none:
    case platform::CombinationGrab::held:
      break;
  }
  return std::nullopt;
}

void report_trigger_grab(const std::shared_ptr<state::AppState>& state, const hotkey::TriggerConfig& trigger,
                         platform::CombinationGrab outcome) {
  if (auto warning = trigger_grab_warning(trigger, outcome)) {
    shown_grab_warning().replace(*warning);
    state::set_status_banner(*state, std::move(*warning));
    return;
  }
  const std::string shown = std::exchange(*shown_grab_warning().lock(), std::string());
  if (shown.empty()) return;
  bool cleared = false;
  {
    auto inner = state->inner.lock();
    if (inner->status_banner == shown) {
      inner->status_banner.clear();
      cleared = true;
    }
  }
  if (cleared) state::emit_state_changed(*state);
}

void apply_captured_hotkey(const std::shared_ptr<state::AppState>& state, const CommandHooks& hooks,
                           const hotkey::ShortcutCaptureResult& result, std::chrono::milliseconds grab_wait) {
  if (result.unusable_key) {
    state::set_status_banner_text(*state, kUnusableKeyBanner);
    return;
  }
  state->inner.lock()->is_recording_shortcut = false;
  if (!result.preset && !result.combination) {
    state::emit_state_changed(*state);
    return;
  }
  hotkey::TriggerConfig trigger;
  std::string confirmation;
  std::expected<void, std::string> saved;
  if (result.preset) {
    const TriggerKey preset = *result.preset;
    saved = apply_preference_change(state, hooks, [preset](state::LLMConfig& prefs) { prefs.trigger_key = preset; });
    trigger.trigger_key = preset;
    confirmation = fmt::format("✅ 全局快捷键已切换为「{}」", state::trigger_display_name(preset, {}));
  } else {
    const CustomHotkeySpec combination = *result.combination;
    saved = apply_preference_change(state, hooks, [&combination](state::LLMConfig& prefs) {
      prefs.custom_hotkey = combination;
      prefs.trigger_key = TriggerKey::custom;
    });
    trigger = {TriggerKey::custom, combination, {}};
    confirmation = fmt::format("✅ 自定义全局快捷键已生效：「{}」", combination.label);
  }
  // The hook's own report may come before or after this point; either way the warning is
  // the last word when the new combination is not the program's alone.
  const auto outcome = wait_for_grab_outcome(grab_wait);
  auto warning = outcome ? trigger_grab_warning(trigger, *outcome) : std::nullopt;
  if (warning) {
    state::set_status_banner(*state, std::move(*warning));
  } else if (saved) {
    // Unsaved, the new key lasts only until the quit: config.json's own banner says so.
    state::set_status_banner(*state, std::move(confirmation));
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
