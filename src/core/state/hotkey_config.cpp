/*
 * Hands the trigger preferences in the app state to the keyboard hook.
 */
#include "core/state/hotkey_config.hpp"

#include "core/state/app_state.hpp"
#include "system/hotkey/hook_state.hpp"

namespace vl::state {

void apply_hotkey_config(AppState& state) {
  hotkey::TriggerConfig config;
  {
    // One lock spans the three reads, so they come from the same preferences.
    auto inner = state.inner.lock();
    config.trigger_key = inner->preferences.trigger_key;
    config.custom_hotkey = inner->preferences.custom_hotkey;
    config.trigger_behavior = inner->preferences.trigger_behavior;
  }
  hotkey::set_trigger_config(config);
}

}  // namespace vl::state
