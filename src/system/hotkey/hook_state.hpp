// The keyboard hook's process-wide record: the trigger configuration copied from the
// preferences, the modifier and press bookkeeping, the mirror of whether a dictation runs,
// the shortcut-capture fields and the four callbacks through which the hook reaches the
// engine. Lives apart from the application state, behind a lock of its own.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/guarded.hpp"
#include "common/settings_enums.hpp"
#include "platform/keyboard_hook.hpp"

namespace vl::hotkey {

using HookCallback = std::shared_ptr<std::function<void()>>;

// Slots 0 wake microphone, 1 start, 2 finish, 3 cancel. An empty slot makes the hook skip
// that action; clone a slot out of the record and call it after releasing the lock.
struct HotkeyCallbacks {
  HookCallback wake;
  HookCallback start;
  HookCallback finish;
  HookCallback cancel;
};

// What a shortcut capture produced: a preset key, a combination, or (neither set) Esc's
// cancel. `unusable_key` alone reports a key that has no virtual-key code: it was refused
// and the capture goes on.
struct ShortcutCaptureResult {
  std::optional<TriggerKey> preset;
  std::optional<CustomHotkeySpec> combination;
  bool unusable_key = false;
};

struct HotkeyHookState {
  CustomHotkeySpec custom_hotkey;
  // Left Ctrl, right Ctrl, left Alt, right Alt, left Shift, right Shift, left Win, right Win.
  std::array<bool, 8> modifier_down{};
  HotkeyCallbacks callbacks;
  std::uint64_t press_generation = 0;
  std::shared_ptr<std::function<void(const ShortcutCaptureResult&)>> capture_callback;
  TriggerBehavior trigger_behavior = TriggerBehavior::tapToggle;
  bool trigger_held = false;
  bool chord_seen = false;
  bool dictation_active = false;
  // The Esc press that cancelled is still down: while it is, the server hands every key to
  // the hook, so nothing may be typed or erased.
  bool escape_held = false;
  // Characters of the program's own typing taken by its grabs instead of the window, net of
  // erasing ones, since the hook began: what was typed minus this is what the window holds.
  std::int64_t swallowed_text = 0;
  // The program's own key presses its grabs took instead of the window, since the hook began.
  std::uint64_t own_keys_grabbed = 0;
  // A waiter for the keyboard asks the running hook to check the keys it believes held
  // against the server's own state (rings the bell with this set).
  bool verify_held_keys = false;
  // The keys held down whose press was refused on a locked screen and logged: a held key's
  // repeats are not logged again.
  std::bitset<256> locked_presses_logged;
  bool started_by_hold = false;
  // Start callbacks handed out and not yet begun (a keyboard start takes one back as it
  // begins): a stop or cancel ends these starts too, as every other start asked before it.
  std::uint32_t starts_on_their_way = 0;
  bool stopped_on_press = false;
  bool capture_mode = false;
  bool capture_tainted = false;
  TriggerKey trigger_key = TriggerKey::rightAlt;
  std::optional<TriggerKey> captured_modifier;
  // The backend's last report on the trigger combination's grab: for which combination,
  // and how it went. Nothing before the first report.
  struct CombinationGrabReport {
    std::optional<platform::KeyGrabs::Combination> combination;
    platform::CombinationGrab outcome = platform::CombinationGrab::none;
  };
  std::optional<CombinationGrabReport> combination_grab;
  // Set by a running keyboard hook: wakes it to take the grabs wanted_grabs() now asks for.
  std::function<void()> grabs_bell;
};

// Wakes a running hook after a change to what its grabs follow (dictation_active,
// capture_mode, the trigger). Call with the record locked, after the change; the hook's own
// thread needs no bell, it looks after every event. Cheap, and a no-op with no hook.
inline void ring_grabs_bell(const HotkeyHookState& s) {
  if (s.grabs_bell) s.grabs_bell();
}

// The one record of the process, created on first use and never destroyed.
Guarded<HotkeyHookState>& hotkey_hook_state();

// The trigger part of the preferences that the hook matches against.
struct TriggerConfig {
  TriggerKey trigger_key = TriggerKey::rightAlt;
  CustomHotkeySpec custom_hotkey;
  TriggerBehavior trigger_behavior = TriggerBehavior::tapToggle;
};

// Under the hook lock: stores the configuration, forgets the current press (so a key held
// across the change starts or finishes nothing) and bumps press_generation, which voids a
// pending delayed start. Leaves the dictation mirror, modifiers, capture and callbacks.
// Any thread; the caller must not hold the hook lock.
void set_trigger_config(const TriggerConfig& config);
// The same on a record of the caller's own (tests).
void set_trigger_config(Guarded<HotkeyHookState>& record, const TriggerConfig& config);

}  // namespace vl::hotkey
