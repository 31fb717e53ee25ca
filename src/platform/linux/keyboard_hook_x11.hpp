// The keyboard hook on X11: XInput2 raw key events on the root window show every key of
// the desktop whoever has the focus; passive grabs (XGrabKey, XGrabKeyboard) keep the
// swallowed keys from the applications. Keycodes are translated to Windows virtual-key
// codes through the server's keyboard mapping, re-read whenever it changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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

// Whether an event of `keycode` in this direction was noted by note_injected_keys (the
// note is used up). Called by the hook for every raw event; no allocation.
bool take_injected_key(std::uint32_t keycode, bool press, std::chrono::steady_clock::time_point now);

}  // namespace vl::platform
