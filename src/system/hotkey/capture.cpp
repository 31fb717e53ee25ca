/*
 * Turns the key events of capture mode into a shortcut result. A modifier pressed alone is only
 * remembered and becomes the result on its release, since it may still begin a combination;
 * another key settles the matter on its press. A press that rules out a lone modifier taints the
 * attempt until a release leaves no modifier down. Results travel in the HookWork, so the callback
 * runs after the hook lock is released.
 */
#include "system/hotkey/capture.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "system/hotkey/win_hook.hpp"

namespace vl::hotkey {
namespace {

constexpr std::uint32_t kVkEscape = 0x1B, kVkCapsLock = 0x14, kVkSpace = 0x20, kVkF1 = 0x70, kVkF2 = 0x71,
                        kVkF12 = 0x7B;

// Leaves capture mode and hands the result to the capture callback (run later, on its
// own thread); with no callback left the result is dropped.
void deliver(HotkeyHookState& s, ShortcutCaptureResult result, HookWork& work) {
  s.capture_mode = false;
  // Taking the callback out of the record along with capture mode means one finished capture
  // cannot be delivered twice.
  work.capture_callback = std::move(s.capture_callback);
  s.capture_callback.reset();
  if (work.capture_callback) work.capture_result = std::move(result);
}

ShortcutCaptureResult preset(TriggerKey key) { return ShortcutCaptureResult{key, std::nullopt}; }

std::string key_name(std::uint32_t vk) {
  switch (vk) {
    case 0x08: return "Backspace";
    case 0x09: return "Tab";
    case 0x0D: return "Enter";
    case 0x14: return "CapsLock";
    case 0x20: return "Space";
    case 0xBA: return ";";
    case 0xBB: return "=";
    case 0xBC: return ",";
    case 0xBD: return "-";
    case 0xBE: return ".";
    case 0xBF: return "/";
    case 0xC0: return "`";
    case 0xDB: return "[";
    case 0xDC: return "\\";
    case 0xDD: return "]";
    case 0xDE: return "'";
    default: break;
  }
  // Digit and letter codes equal their ASCII characters, so 0x41 becomes "A".
  if ((vk >= 0x30 && vk <= 0x39) || (vk >= 0x41 && vk <= 0x5A)) return std::string(1, static_cast<char>(vk));
  // F1 is 0x70, so subtracting 0x6F gives its number: 0x74 becomes "F5".
  if (vk >= kVkF1 && vk <= kVkF12) return fmt::format("F{}", vk - 0x6F);
  return fmt::format("Key(0x{:02X})", vk);
}

}  // namespace

std::optional<TriggerKey> lone_modifier_preset(std::uint32_t vk) {
  switch (vk) {
    case 0xA0: return TriggerKey::leftShift;
    case 0xA1: return TriggerKey::rightShift;
    case 0xA2: return TriggerKey::leftCtrl;
    case 0xA3: return TriggerKey::rightCtrl;
    case 0xA4: return TriggerKey::leftAlt;
    case 0xA5: return TriggerKey::rightAlt;
    default: return std::nullopt;
  }
}

std::string hotkey_label(std::uint32_t vk, std::uint32_t modifiers) {
  std::string label;
  auto add = [&label](std::string_view part) {
    if (!label.empty()) label += " + ";
    label += part;
  };
  if (modifiers & kModCtrl) add("Ctrl");
  if (modifiers & kModAlt) add("Alt");
  if (modifiers & kModShift) add("Shift");
  if (modifiers > 7) add("Win");
  add(key_name(vk));
  return label;
}

void capture_modifier_event(HotkeyHookState& s, std::uint32_t vk, bool press, HookWork& work) {
  work.verdict = platform::HookVerdict::swallow;
  // The event is already counted: the first press gives 1, the last release 0.
  const auto down = std::count(s.modifier_down.begin(), s.modifier_down.end(), true);
  if (press) {
    // Ctrl then Shift counts 2 and taints the attempt, so letting go of one and then the other
    // does not deliver the last one as a lone modifier.
    if (s.capture_tainted || down >= 2) {
      s.captured_modifier.reset();
      s.capture_tainted = true;
    } else if (down == 1) {
      s.captured_modifier = lone_modifier_preset(vk);
    }
    return;
  }
  if (down > 0) return;
  // Reached with all modifiers up. A lone right Alt is pending here and gets delivered; after a
  // taint, or a Win key, which has no preset, nothing is pending and the attempt starts over.
  const std::optional<TriggerKey> pending = std::exchange(s.captured_modifier, std::nullopt);
  if (!pending) {
    s.capture_tainted = false;  // a fresh attempt begins
  } else if (!s.capture_tainted) {
    deliver(s, preset(*pending), work);
  }
}

void capture_other_key(HotkeyHookState& s, std::uint32_t vk, bool press, HookWork& work) {
  work.verdict = platform::HookVerdict::swallow;
  if (!press) return;
  s.capture_tainted = true;
  // Forgetting the modifier keeps Ctrl's release after Ctrl+K from counting as a lone Ctrl.
  s.captured_modifier.reset();
  const std::uint32_t mask = current_modifier_mask(s.modifier_down);
  if (mask == 0) {
    if (vk == kVkEscape) return deliver(s, ShortcutCaptureResult{}, work);
    if (vk == kVkCapsLock) return deliver(s, preset(TriggerKey::capsLock), work);
    if (vk == kVkF2) return deliver(s, preset(TriggerKey::f2), work);
  }
  // Space alone is refused and capture goes on. Ctrl+Space is a preset, while Ctrl+Shift+Space
  // matches neither mask and becomes a custom combination below.
  if (vk == kVkSpace) {
    if (mask == 0) return;
    if (mask == kModCtrl) return deliver(s, preset(TriggerKey::ctrlSpace), work);
    if (mask == kModAlt) return deliver(s, preset(TriggerKey::altSpace), work);
  } else if (mask == 0 && (vk < kVkF1 || vk > kVkF12)) {
    return;
  }
  deliver(s, ShortcutCaptureResult{std::nullopt, CustomHotkeySpec{vk, mask, hotkey_label(vk, mask)}}, work);
}

void capture_unusable_key(HotkeyHookState& s, bool press, HookWork& work) {
  work.verdict = platform::HookVerdict::swallow;
  if (!press) return;
  s.capture_tainted = true;
  s.captured_modifier.reset();
  // Copied, not moved as in deliver: the callback must stay in the record for the result still to
  // come.
  work.capture_callback = s.capture_callback;
  if (work.capture_callback) work.capture_result = ShortcutCaptureResult{.unusable_key = true};
}

}  // namespace vl::hotkey
