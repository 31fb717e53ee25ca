// The keyboard hook's decision for one key event, as a function of the hook's record, the
// event and the time: which events reach the applications, how the modifier keys stand,
// the tap-to-toggle and hold-to-talk state machines of the trigger, Esc as cancel, and
// shortcut capture. The decision only updates the record and collects work (callbacks to
// run, a delayed start to schedule); hook_driver runs that work after the lock is released.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/guarded.hpp"
#include "platform/keyboard_hook.hpp"
#include "platform/session_lock.hpp"
#include "system/hotkey/hook_state.hpp"

namespace vl::hotkey {

using HookClock = std::chrono::steady_clock;
using CaptureCallback = std::shared_ptr<std::function<void(const ShortcutCaptureResult&)>>;

// A hold-to-talk press of a left-hand modifier starts this long after the press, so a
// left Ctrl/Alt/Shift used for an ordinary shortcut does not start a dictation.
inline constexpr std::chrono::milliseconds kDelayedStartWait{140};

// What one event asks for once the lock is released. Cloned callbacks may be empty (their
// slot was empty); the flags were changed all the same.
struct HookWork {
  platform::HookVerdict verdict = platform::HookVerdict::pass_on;
  CaptureCallback capture_callback;  // with capture_result: deliver the captured shortcut
  std::optional<ShortcutCaptureResult> capture_result;
  std::optional<std::uint64_t> delayed_start_generation;  // schedule delayed_start at the due time
  HookClock::time_point delayed_start_due{};
  HookCallback wake;
  HookCallback start;
  HookCallback finish;
  HookCallback cancel;
  // Send the Alt-menu guard now, while the trigger is down. X hands a key to the
  // application before the hook hears of it, so a guard sent at the release (the verdict)
  // would come after the application has seen a lone Alt: there the guard goes out at the
  // press whose release the verdict will guard, or (left-hand hold-to-talk) when the
  // delayed start begins the dictation with the key still held.
  bool alt_guard_now = false;
  bool alt_guard_at_delayed_start = false;
};

// Decides one event under the hook lock (taken and released here); never starts threads;
// allocates nothing unless it delivers a captured shortcut. Events marked injected and keys
// without a code pass on and change nothing (during a shortcut capture the press of a key
// without a code is refused: see capture.hpp). A press that would act (the trigger's key with
// the trigger's modifiers, or Esc alone during a dictation) first asks `lock` (when given,
// with the hook lock released): on a locked screen such a press belongs to the locker,
// starts, finishes and cancels nothing, and is logged once (its repeats are not).
HookWork low_level_keyboard_proc(Guarded<HotkeyHookState>& hook, const platform::KeyEvent& event,
                                 HookClock::time_point now, platform::SessionLock* lock = nullptr);

// The second half of a delayed hold-to-talk start, run once the wait is over: starts the
// dictation (flags set, start callback returned for the caller to run on its own thread)
// only when the press is still the same one, still held, unchorded and nothing runs.
// Returns nullopt when it did not start; a started dictation with an empty start slot gives
// an empty handle.
std::optional<HookCallback> delayed_start(Guarded<HotkeyHookState>& hook, std::uint64_t generation);

// True when `vk` is the single-modifier preset's key and it is the only modifier down.
// False for combination presets.
bool preset_key_matches(TriggerKey preset, std::uint32_t vk, const std::array<bool, 8>& modifier_down);

// Ctrl 1, Alt 2, Shift 4, Win 8, each when either key of the pair is down.
std::uint32_t current_modifier_mask(const std::array<bool, 8>& modifier_down);

// The index of a modifier's virtual key in modifier_down, nullopt for any other key.
std::optional<std::size_t> modifier_index(std::uint32_t vk);

// What must be kept from the applications in this state: every key during shortcut
// capture, the trigger combination, and Esc while a dictation is active (started or on its
// way). Once its finish has begun, Esc is the applications' again.
platform::KeyGrabs wanted_grabs(const HotkeyHookState& state);

// Whether the X server now sends every key to the hook: a grabbed trigger combination (or
// F-key) is held down, the Esc that cancelled is still down, or a shortcut capture runs.
// Keys the program types meanwhile reach the hook instead of the application, so live
// typing and erasing wait until this is over.
bool keyboard_held_by_trigger(const HotkeyHookState& state);

// What holds the keyboard in this state, for the log ("" when nothing does).
std::string keyboard_hold_reason(const HotkeyHookState& state);

// Blocks until keyboard_held_by_trigger is false for `hook`, at most `limit`; true when
// the keyboard is free. Woken by every key release the hook decides; while it waits it
// asks the running hook, every kHeldKeysCheck, to check the keys it believes held against
// the X server (keys_to_verify), so a release the hook missed does not hold it to the
// limit. Logs what it waits for. `still_wanted`, when given, is asked (with no lock held)
// at each of those checks; the wait ends, false, once it says no. Call with no lock held.
inline constexpr std::chrono::milliseconds kHeldKeysCheck{150};
bool wait_until_keyboard_free(Guarded<HotkeyHookState>& hook, std::chrono::milliseconds limit,
                              const std::function<bool()>& still_wanted = {});

// The keys a waiter asked to have checked (none unless verify_held_keys is set, which this
// clears): the held trigger combination's key and the Esc that cancelled.
platform::KeysToVerify keys_to_verify(Guarded<HotkeyHookState>& hook);

// Takes the server's view of the modifier keys over the record's own.
void resync_modifiers(Guarded<HotkeyHookState>& hook, const platform::ModifierSnapshot& down);

}  // namespace vl::hotkey
