/*
 * Holds the hook's single shared record and replaces its trigger settings in one locked step, so a
 * key event sees either the old trigger or the new one.
 */
#include "system/hotkey/hook_state.hpp"

namespace vl::hotkey {

Guarded<HotkeyHookState>& hotkey_hook_state() {
  // Deliberately leaked: the hook thread may still run while static destructors do.
  static auto* state = new Guarded<HotkeyHookState>();
  return *state;
}

void set_trigger_config(const TriggerConfig& config) { set_trigger_config(hotkey_hook_state(), config); }

void set_trigger_config(Guarded<HotkeyHookState>& record, const TriggerConfig& config) {
  {
    auto hook = record.lock();
    hook->trigger_key = config.trigger_key;
    hook->custom_hotkey = config.custom_hotkey;
    hook->trigger_behavior = config.trigger_behavior;
    hook->trigger_held = false;
    hook->chord_seen = false;
    hook->started_by_hold = false;
    hook->stopped_on_press = false;
    // A delayed start scheduled as generation 4 now finds 5 and gives up.
    hook->press_generation += 1;
    ring_grabs_bell(*hook);
  }
}

}  // namespace vl::hotkey
