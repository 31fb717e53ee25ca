// Pushes the trigger part of the preferences to the keyboard hook's record.
#pragma once

namespace vl::state {

class AppState;

// Copies the preferences under the state lock, releases it, then stores trigger key, custom
// combination and behaviour in the hook's record (resetting the current press). Any thread
// holding neither the state lock nor the hook lock; cannot fail.
void apply_hotkey_config(AppState& state);

}  // namespace vl::state
