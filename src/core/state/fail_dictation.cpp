/*
 * Undoes a running dictation's side effects first and publishes the error last, with direct
 * storage standing in for an unset phase callback.
 */
#include "core/state/fail_dictation.hpp"

#include "core/state/app_state.hpp"
#include "system/hotkey/hook_state.hpp"

namespace vl::state {

void release_hook_dictation() {
  // Held until return, so other holders of this lock see all four fields change together.
  auto hook = hotkey::hotkey_hook_state().lock();
  hook->dictation_active = false;
  hook->trigger_held = false;
  hook->started_by_hold = false;
  hook->press_generation += 1;
}

void fail_dictation(const std::shared_ptr<AppState>& state, const std::string& message,
                    const DictationDesktop& desktop) {
  state->is_recording->store(false);
  if (state->auto_mute) state->auto_mute->restore_output_mute();
  release_hook_dictation();
  // Exactly one branch records the error phase.
  if (desktop.set_phase)
    desktop.set_phase(*state, PhaseError{message});
  else
    store_phase(*state, PhaseError{message});
  // Without this callback, nothing here hides the error.
  if (desktop.schedule_hide) desktop.schedule_hide(state, kErrorHide);
}

}  // namespace vl::state
