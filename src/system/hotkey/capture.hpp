// Shortcut capture inside the hook: while capture mode is on every key event is swallowed
// and the keys pressed are watched until they form a trigger (a preset, a custom
// combination) or Esc cancels. Called by low_level_keyboard_proc under the hook lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "system/hotkey/hook_state.hpp"

namespace vl::hotkey {

struct HookWork;

// A modifier's press or release; modifier_down already holds the event.
void capture_modifier_event(HotkeyHookState& state, std::uint32_t vk, bool press, HookWork& work);

// Any other key's press or release.
void capture_other_key(HotkeyHookState& state, std::uint32_t vk, bool press, HookWork& work);

// A key without a virtual-key code: swallowed; its press taints the attempt and hands the
// callback a refusal (unusable_key) while capture mode stays on.
void capture_unusable_key(HotkeyHookState& state, bool press, HookWork& work);

// The preset of a lone Shift, Ctrl or Alt key; nullopt for the Win keys and other keys.
std::optional<TriggerKey> lone_modifier_preset(std::uint32_t vk);

// The display label of a combination: "Ctrl", "Alt", "Shift", "Win" for the mask's bits
// (Win for any mask above 7), then the key's name, joined by " + ".
std::string hotkey_label(std::uint32_t vk, std::uint32_t modifiers);

}  // namespace vl::hotkey
