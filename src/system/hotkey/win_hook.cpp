#include "system/hotkey/win_hook.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "system/hotkey/capture.hpp"

namespace vl::hotkey {
namespace {

using platform::HookVerdict;

constexpr std::uint32_t kVkEscape = 0x1B;
// Virtual-key codes are below this.
constexpr std::uint32_t kVkLimit = 256;
using platform::kModifierKeys;

struct TriggerShape {
  bool single_modifier = false;
  std::uint32_t vk = 0;
  std::uint32_t mask = 0;
};

TriggerShape trigger_shape(TriggerKey key, const CustomHotkeySpec& custom) {
  switch (key) {
    case TriggerKey::rightAlt: return {true, 0xA5, 0};
    case TriggerKey::rightCtrl: return {true, 0xA3, 0};
    case TriggerKey::leftAlt: return {true, 0xA4, 0};
    case TriggerKey::leftCtrl: return {true, 0xA2, 0};
    case TriggerKey::rightShift: return {true, 0xA1, 0};
    case TriggerKey::leftShift: return {true, 0xA0, 0};
    case TriggerKey::altSpace: return {false, 0x20, kModAlt};
    case TriggerKey::ctrlSpace: return {false, 0x20, kModCtrl};
    case TriggerKey::capsLock: return {false, 0x14, 0};
    case TriggerKey::f2: return {false, 0x71, 0};
    case TriggerKey::custom: return {false, custom.vk_code, custom.modifiers};
  }
  return {};
}

// Wakes the waiters of wait_until_keyboard_free; taken before the hook lock, never inside it.
struct KeyboardFree {
  std::mutex mutex;
  std::condition_variable released;
};

KeyboardFree& keyboard_free() {
  static auto* signal = new KeyboardFree();  // leaked: the hook thread may outlive statics
  return *signal;
}

bool is_alt_preset(TriggerKey key) { return key == TriggerKey::rightAlt || key == TriggerKey::leftAlt; }

bool is_left_hand_preset(TriggerKey key) {
  return key == TriggerKey::leftAlt || key == TriggerKey::leftCtrl || key == TriggerKey::leftShift;
}

void clone_start(HotkeyHookState& s, HookWork& work) {
  work.start = s.callbacks.start;
  if (work.start) ++s.starts_on_their_way;
}

HookVerdict alt_guard(TriggerKey key) { return is_alt_preset(key) ? HookVerdict::alt_menu_guard : HookVerdict::pass_on; }

void single_modifier_trigger(HotkeyHookState& s, std::uint32_t k, const platform::KeyEvent& event,
                             HookClock::time_point now, HookWork& work) {
  const bool hold = s.trigger_behavior == TriggerBehavior::holdToTalk;
  if (event.press) {
    if (event.vk != k) {
      if (s.trigger_held) {
        s.chord_seen = true;
        s.press_generation += 1;
      }
      return;
    }
    if (s.trigger_held || !preset_key_matches(s.trigger_key, event.vk, s.modifier_down)) return;
    s.trigger_held = true;
    s.chord_seen = false;
    // Every release of this press gets the guard unless a chord comes first (which keeps
    // the menu shut by itself), except a left-hand hold that never starts.
    const bool delayed = hold && is_left_hand_preset(s.trigger_key);
    work.alt_guard_now = is_alt_preset(s.trigger_key) && !delayed;
    work.alt_guard_at_delayed_start = is_alt_preset(s.trigger_key) && delayed;
    if (delayed) {
      s.started_by_hold = false;
      work.wake = s.callbacks.wake;
      s.press_generation += 1;
      work.delayed_start_generation = s.press_generation;
      work.delayed_start_due = now + kDelayedStartWait;
    } else if (hold) {
      s.dictation_active = true;
      s.started_by_hold = true;
      work.wake = s.callbacks.wake;
      clone_start(s, work);
    } else if (s.dictation_active) {
      s.started_by_hold = false;
      s.dictation_active = false;
      s.stopped_on_press = true;
      work.finish = s.callbacks.finish;
    } else {
      s.started_by_hold = false;
      work.wake = s.callbacks.wake;
    }
    return;
  }
  if (event.vk != k || !s.trigger_held) return;
  s.trigger_held = false;
  s.press_generation += 1;
  if (s.stopped_on_press) {
    s.stopped_on_press = false;
    if (!s.chord_seen) work.verdict = alt_guard(s.trigger_key);
  } else if (hold) {
    if (s.started_by_hold) {
      s.dictation_active = false;
      s.started_by_hold = false;
      work.finish = s.callbacks.finish;
      work.verdict = alt_guard(s.trigger_key);
    }
  } else if (!s.chord_seen && !s.dictation_active) {
    s.dictation_active = true;
    clone_start(s, work);
    work.verdict = alt_guard(s.trigger_key);
  }
}

void combination_trigger(HotkeyHookState& s, const TriggerShape& shape, const platform::KeyEvent& event,
                         HookWork& work) {
  if (event.vk != shape.vk) return;
  const bool hold = s.trigger_behavior == TriggerBehavior::holdToTalk;
  if (event.press) {
    if (current_modifier_mask(s.modifier_down) != shape.mask) return;
    work.verdict = HookVerdict::swallow;
    if (s.trigger_held) return;  // auto-repeat
    s.trigger_held = true;
    if (hold) {
      s.dictation_active = true;
      s.started_by_hold = true;
      clone_start(s, work);
    } else if (s.dictation_active) {
      s.dictation_active = false;
      work.finish = s.callbacks.finish;
    } else {
      s.dictation_active = true;
      clone_start(s, work);
    }
    return;
  }
  // The release ends the press whatever the modifiers do now (Ctrl may go up first).
  if (!s.trigger_held) return;
  work.verdict = HookVerdict::swallow;
  s.trigger_held = false;
  if (hold && s.started_by_hold) {
    s.dictation_active = false;
    s.started_by_hold = false;
    work.finish = s.callbacks.finish;
  }
}

}  // namespace

std::optional<std::size_t> modifier_index(std::uint32_t vk) {
  const auto* it = std::find(kModifierKeys.begin(), kModifierKeys.end(), vk);
  if (it == kModifierKeys.end()) return std::nullopt;
  return static_cast<std::size_t>(it - kModifierKeys.begin());
}

bool preset_key_matches(TriggerKey preset, std::uint32_t vk, const std::array<bool, 8>& modifier_down) {
  const TriggerShape shape = trigger_shape(preset, CustomHotkeySpec{});
  if (!shape.single_modifier || vk != shape.vk) return false;
  const auto own = modifier_index(vk);
  for (std::size_t i = 0; i < modifier_down.size(); ++i) {
    if (modifier_down[i] != (i == *own)) return false;
  }
  return true;
}

std::uint32_t current_modifier_mask(const std::array<bool, 8>& d) {
  std::uint32_t mask = 0;
  if (d[0] || d[1]) mask |= kModCtrl;
  if (d[2] || d[3]) mask |= kModAlt;
  if (d[4] || d[5]) mask |= kModShift;
  if (d[6] || d[7]) mask |= kModWin;
  return mask;
}

namespace {

// Whether this press would start, finish or cancel a dictation if the screen were not
// locked: the trigger's key with exactly its modifiers (a single modifier alone), or Esc with
// none during a dictation. Every other key, a plain Space of a Ctrl+Space trigger included,
// is only typing.
bool press_would_act(const HotkeyHookState& s, std::uint32_t vk) {
  if (s.capture_mode) return false;
  const bool no_modifier = std::none_of(s.modifier_down.begin(), s.modifier_down.end(), [](bool d) { return d; });
  if (vk == kVkEscape) return s.dictation_active && no_modifier;
  const TriggerShape shape = trigger_shape(s.trigger_key, s.custom_hotkey);
  if (vk != shape.vk) return false;
  if (!shape.single_modifier) return current_modifier_mask(s.modifier_down) == shape.mask;
  auto down = s.modifier_down;
  if (const auto own = modifier_index(vk)) down[*own] = true;  // decide_key marks it only later
  return preset_key_matches(s.trigger_key, vk, down);
}

// Asks the lock for a press that would act, and logs a refused one once per press, not at
// each of its repeats. Takes the hook lock twice, and asks the lock between, outside it.
bool locked_out(Guarded<HotkeyHookState>& hook, const platform::KeyEvent& event, platform::SessionLock* lock) {
  if (!lock || !event.press || !press_would_act(*hook.lock(), event.vk)) return false;
  if (!lock->locked()) return false;
  bool first = event.vk >= kVkLimit;
  if (!first) {
    auto s = hook.lock();
    first = !s->locked_presses_logged.test(event.vk);
    s->locked_presses_logged.set(event.vk);
  }
  if (first) spdlog::info("win_hook: the screen is locked; key 0x{:02X} is left to the locker", event.vk);
  return true;
}

HookWork decide_key(HotkeyHookState& s, const platform::KeyEvent& event, HookClock::time_point now, bool locked) {
  HookWork work;
  if (event.vk == kVkEscape && !event.press) s.escape_held = false;
  if (!event.press && event.vk < kVkLimit) s.locked_presses_logged.reset(event.vk);
  if (const auto index = modifier_index(event.vk)) {
    s.modifier_down[*index] = event.press;
    if (s.capture_mode) {
      capture_modifier_event(s, event.vk, event.press, work);
      return work;
    }
  } else if (s.capture_mode) {
    capture_other_key(s, event.vk, event.press, work);
    return work;
  } else if (event.vk == kVkEscape && event.press && s.dictation_active && !locked &&
             std::none_of(s.modifier_down.begin(), s.modifier_down.end(), [](bool d) { return d; })) {
    // Its grab now holds the keyboard until the release.
    s.escape_held = true;
    s.dictation_active = false;
    s.started_by_hold = false;
    // A trigger combination still held keeps its press: its grab holds the keyboard until
    // the key is let go, and that release, or a repeat of the press meanwhile, must end this
    // press instead of starting a dictation the user has just cancelled. A single modifier
    // is up here (Esc cancels with no modifier down): its press is over.
    if (trigger_shape(s.trigger_key, s.custom_hotkey).single_modifier) s.trigger_held = false;
    s.press_generation += 1;
    work.cancel = s.callbacks.cancel;
    work.verdict = HookVerdict::swallow;
    return work;
  }

  // The raw events still come while a locker holds the keyboard: this press is the user's
  // password, and the trigger's release then finds no press to end.
  if (locked) return work;
  const TriggerShape shape = trigger_shape(s.trigger_key, s.custom_hotkey);
  if (shape.single_modifier) {
    single_modifier_trigger(s, shape.vk, event, now, work);
  } else {
    combination_trigger(s, shape, event, work);
  }
  return work;
}

}  // namespace

HookWork low_level_keyboard_proc(Guarded<HotkeyHookState>& hook, const platform::KeyEvent& event,
                                 HookClock::time_point now, platform::SessionLock* lock) {
  // The program's own synthetic keys (paste, backspaces, typed text) and keys without a
  // code must never move the modifiers or the trigger; a shortcut capture refuses the latter.
  if (event.injected) {
    if (event.swallowed_text != 0 || event.own_key_grabbed) {
      auto s = hook.lock();
      s->swallowed_text += event.swallowed_text;
      if (event.own_key_grabbed) ++s->own_keys_grabbed;
    }
    return {};
  }
  if (event.vk == platform::kNoVirtualKey) {
    HookWork work;
    auto s = hook.lock();
    if (s->capture_mode) capture_unusable_key(*s, event.press, work);
    return work;
  }
  // Asked only for the presses that would act, and outside the hook lock: the answer may
  // take a few requests to the X server.
  const bool locked = locked_out(hook, event, lock);
  HookWork work = decide_key(*hook.lock(), event, now, locked);
  if (!event.press) {
    // A release may have let the keyboard go: whoever waits to type or erase looks again.
    { std::lock_guard lock(keyboard_free().mutex); }
    keyboard_free().released.notify_all();
  }
  return work;
}

std::string keyboard_hold_reason(const HotkeyHookState& s) {
  if (s.capture_mode) return "the shortcut capture";
  if (s.escape_held) return "the Esc that cancelled";
  if (keyboard_held_by_trigger(s)) {
    return fmt::format("the trigger key 0x{:02X}", trigger_shape(s.trigger_key, s.custom_hotkey).vk);
  }
  return "";
}

bool wait_until_keyboard_free(Guarded<HotkeyHookState>& hook, std::chrono::milliseconds limit,
                              const std::function<bool()>& still_wanted) {
  const std::string reason = keyboard_hold_reason(*hook.lock());
  if (reason.empty()) return true;
  spdlog::info("win_hook: waiting for {} to let the keyboard go (at most {} ms)", reason, limit.count());
  const auto free = [&] { return !keyboard_held_by_trigger(*hook.lock()); };
  const auto began = HookClock::now();
  const auto deadline = began + limit;
  bool released = false, unwanted = false;
  for (;;) {
    {
      std::unique_lock lock(keyboard_free().mutex);
      released = keyboard_free().released.wait_until(lock, std::min(deadline, HookClock::now() + kHeldKeysCheck), free);
    }
    if (released || HookClock::now() >= deadline) break;
    // Asked with no lock held: the waiter's own state has locks of its own.
    if (still_wanted && !still_wanted()) {
      unwanted = true;
      break;
    }
    // The release may never have reached the hook: it looks at the server's own state.
    auto s = hook.lock();
    s->verify_held_keys = true;
    ring_grabs_bell(*s);
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(HookClock::now() - began).count();
  if (released) {
    spdlog::info("win_hook: the keyboard is free after {} ms", waited);
  } else if (unwanted) {
    spdlog::info("win_hook: no longer waiting for {} after {} ms", reason, waited);
  } else {
    spdlog::warn("win_hook: {} still holds the keyboard after {} ms; going on without it", reason, waited);
  }
  return released;
}

platform::KeysToVerify keys_to_verify(Guarded<HotkeyHookState>& hook) {
  platform::KeysToVerify keys;
  auto s = hook.lock();
  if (!std::exchange(s->verify_held_keys, false)) return keys;
  const TriggerShape shape = trigger_shape(s->trigger_key, s->custom_hotkey);
  if (s->trigger_held && !shape.single_modifier) keys.vk[keys.count++] = shape.vk;
  if (s->escape_held) keys.vk[keys.count++] = kVkEscape;
  return keys;
}

std::optional<HookCallback> delayed_start(Guarded<HotkeyHookState>& hook, std::uint64_t generation) {
  auto s = hook.lock();
  if (s->press_generation != generation || !s->trigger_held || s->chord_seen || s->dictation_active) return std::nullopt;
  s->dictation_active = true;
  s->started_by_hold = true;
  ring_grabs_bell(*s);
  if (s->callbacks.start) ++s->starts_on_their_way;
  return s->callbacks.start;
}

platform::KeyGrabs wanted_grabs(const HotkeyHookState& s) {
  platform::KeyGrabs grabs;
  grabs.whole_keyboard = s.capture_mode;
  grabs.escape = s.dictation_active;
  const TriggerShape shape = trigger_shape(s.trigger_key, s.custom_hotkey);
  if (!shape.single_modifier) grabs.combination = platform::KeyGrabs::Combination{shape.vk, shape.mask};
  return grabs;
}

bool keyboard_held_by_trigger(const HotkeyHookState& s) {
  if (s.capture_mode || s.escape_held) return true;
  return s.trigger_held && !trigger_shape(s.trigger_key, s.custom_hotkey).single_modifier;
}

void resync_modifiers(Guarded<HotkeyHookState>& hook, const platform::ModifierSnapshot& down) {
  hook.lock()->modifier_down = down;
}

}  // namespace vl::hotkey
