// The keyboard hook on X11: XInput2 raw key events on the root window show every key of
// the desktop whoever has the focus; passive grabs (XGrabKey, XGrabKeyboard) keep the
// swallowed keys from the applications. Keycodes are translated to Windows virtual-key
// codes through the server's keyboard mapping in its active layout group, re-read whenever
// either changes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/keyboard_hook.hpp"

namespace vl::platform {

struct X11KeyboardHookOptions {
  std::string display;  // empty: $DISPLAY
  // Called on the hook thread once the hook is watching, and after each change of the grabs
  // (tests wait on it).
  std::function<void(const KeyGrabs&)> grabs_applied;
};

std::unique_ptr<KeyboardHook> make_x11_keyboard_hook(X11KeyboardHookOptions options = {});

// The virtual-key code of an X keysym: letters and digits, F1–F24, the eight modifiers
// (ISO_Level3_Shift, the right Alt of many layouts, counts as right Alt), Esc, Space,
// editing and navigation keys, the keypad (its digit codes also for the NumLock-off
// keysyms), the punctuation keys of the US layout and the 105-key board's extra key, the
// input-method, browser, media and launch keys. kNoVirtualKey for NoSymbol and for any
// keysym without a code of its own: such a key can be no trigger.
std::uint32_t keysym_to_vk(unsigned long keysym);

// One key of the keyboard in the active group: its XKB name ("AC10", "LSGT"; the place on the
// board), the keysym it types alone (NumLock off) and the one it types with Shift.
struct LayoutKey {
  std::string_view name;
  unsigned long base = 0;
  unsigned long shifted = 0;
};

// The Windows virtual-key code of each key, in order: the printing keys (the US board's
// letter, digit and punctuation places) get the code Windows gives them on this layout, each
// code on one key only; every other key its keysym_to_vk code, unless a printing key has
// that code. kNoVirtualKey where there is none.
void layout_virtual_keys(std::span<const LayoutKey> keys, std::span<std::uint32_t> codes);

// layout_virtual_keys for the server's keyboard in its active group, by keycode.
std::array<std::uint32_t, 256> keyboard_virtual_keys(struct _XDisplay* display);

// Whether an event of `keycode` in this direction was noted by note_injected_keys (the
// note is used up). Called by the hook for every raw event; no allocation.
bool take_injected_key(std::uint32_t keycode, bool press, std::chrono::steady_clock::time_point now);

}  // namespace vl::platform
