// Recording a new trigger key from the settings page: the keyboard hook's capture mode is
// switched on and off here, and the callback the hook runs with what it captured stores the
// new key through the preference-change sequence.
#pragma once

#include <memory>

#include "commands/dispatcher.hpp"
#include "system/hotkey/hook_state.hpp"

namespace vl::commands {

// The capture callback: clears the shortcut-recording flag; cancelled (no preset, no
// combination) only emits; a preset or a combination becomes the trigger through
// apply_preference_change, then the confirming banner. Any thread holding no lock.
void apply_captured_hotkey(const std::shared_ptr<state::AppState>& state, const CommandHooks& hooks,
                           const hotkey::ShortcutCaptureResult& result);

// Sets the recording flag, emits, then puts the hook into capture mode with a fresh
// apply_captured_hotkey callback (dropping any earlier one). Any thread holding no lock.
void start_shortcut_capture(const std::shared_ptr<state::AppState>& state, const CommandHooks& hooks);

// Leaves capture mode dropping the callback, clears the recording flag and emits. Any thread
// holding no lock.
void cancel_shortcut_capture(const std::shared_ptr<state::AppState>& state);

}  // namespace vl::commands
