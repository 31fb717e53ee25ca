// Recording a new trigger key from the settings page: the keyboard hook's capture mode is
// switched on and off here, and the callback the hook runs with what it captured stores the
// new key through the preference-change sequence.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "system/hotkey/hook_state.hpp"

namespace vl::commands {

// The capture callback: a refused key (no virtual-key code) only says so in the banner and
// the capture goes on. Otherwise clears the shortcut-recording flag; cancelled (no preset,
// no combination) only emits; a preset or a combination becomes the trigger through
// apply_preference_change, then the banner: the warning of trigger_grab_warning once the
// keyboard hook has tried the new combination's grab (waited for up to grab_wait), else the
// confirmation, unless config.json could not be saved (its failure's banner stands). Any thread holding no lock.
void apply_captured_hotkey(const std::shared_ptr<state::AppState>& state, const CommandHooks& hooks,
                           const hotkey::ShortcutCaptureResult& result,
                           std::chrono::milliseconds grab_wait = std::chrono::milliseconds(400));

// The banner shown when a capture meets a key without a virtual-key code.
inline constexpr std::string_view kUnusableKeyBanner = "⚠️ 这个键没有可用的键码，不能用作快捷键，请换一个键（Esc 取消）";

// What the user must know about a trigger whose combination another program holds, or
// which no key of the keyboard gives; nullopt when the grab went well or there is none.
std::optional<std::string> trigger_grab_warning(const hotkey::TriggerConfig& trigger, platform::CombinationGrab outcome);

// The keyboard hook's report on a trigger's grab (its CombinationGrabObserver): a warning
// goes to the banner; a trigger that is fine again takes away the warning it had shown. Any
// thread holding no lock.
void report_trigger_grab(const std::shared_ptr<state::AppState>& state, const hotkey::TriggerConfig& trigger,
                         platform::CombinationGrab outcome);

// Sets the recording flag, emits, then puts the hook into capture mode with a fresh
// apply_captured_hotkey callback (dropping any earlier one). Any thread holding no lock.
void start_shortcut_capture(const std::shared_ptr<state::AppState>& state, const CommandHooks& hooks);

// Leaves capture mode dropping the callback, clears the recording flag and emits. Any thread
// holding no lock.
void cancel_shortcut_capture(const std::shared_ptr<state::AppState>& state);

}  // namespace vl::commands
