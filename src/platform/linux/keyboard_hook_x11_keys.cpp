// X keysyms to the Windows virtual-key codes the hotkey logic speaks.
//
// Every key of the keyboard gets a code of its own, or none: the hook grabs a trigger
// combination on every keycode whose code matches, so two keys sharing a code would both be
// kept from the applications.
//
// The keypad: the hook names a keycode by its first keysym, which for the digit keys is the
// NumLock-off one (KP_Home, KP_End, …). Those keys take the digit codes (0x60–0x69,
// Decimal 0x6E) whatever the NumLock state, so a keypad key never shares a code with the
// navigation key it doubles — Ctrl+KP_Home is not Ctrl+Home, and its grab, which holds the
// keycode under every lock state, keeps exactly that key.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include "platform/linux/keyboard_hook_x11.hpp"

namespace vl::platform {

std::uint32_t keysym_to_vk(unsigned long keysym) {
  if (keysym >= XK_a && keysym <= XK_z) return 0x41 + static_cast<std::uint32_t>(keysym - XK_a);
  if (keysym >= XK_A && keysym <= XK_Z) return 0x41 + static_cast<std::uint32_t>(keysym - XK_A);
  if (keysym >= XK_0 && keysym <= XK_9) return 0x30 + static_cast<std::uint32_t>(keysym - XK_0);
  if (keysym >= XK_F1 && keysym <= XK_F24) return 0x70 + static_cast<std::uint32_t>(keysym - XK_F1);
  if (keysym >= XK_KP_0 && keysym <= XK_KP_9) return 0x60 + static_cast<std::uint32_t>(keysym - XK_KP_0);
  switch (keysym) {
    case XK_Control_L: return 0xA2;
    case XK_Control_R: return 0xA3;
    case XK_Alt_L: case XK_Meta_L: return 0xA4;
    case XK_Alt_R: case XK_Meta_R: case XK_ISO_Level3_Shift: return 0xA5;
    case XK_Shift_L: return 0xA0;
    case XK_Shift_R: return 0xA1;
    case XK_Super_L: return 0x5B;
    case XK_Super_R: return 0x5C;
    case XK_Caps_Lock: return 0x14;
    case XK_Escape: return 0x1B;
    case XK_space: return 0x20;
    case XK_BackSpace: return 0x08;
    case XK_Tab: case XK_ISO_Left_Tab: return 0x09;
    case XK_Return: case XK_KP_Enter: return 0x0D;
    case XK_Break: case XK_Cancel: return 0x03;
    case XK_Clear: return 0x0C;
    case XK_Pause: return 0x13;
    case XK_Prior: return 0x21;
    case XK_Next: return 0x22;
    case XK_End: return 0x23;
    case XK_Home: return 0x24;
    case XK_Left: return 0x25;
    case XK_Up: return 0x26;
    case XK_Right: return 0x27;
    case XK_Down: return 0x28;
    case XK_Select: return 0x29;
    case XK_Execute: return 0x2B;
    case XK_Print: case XK_Sys_Req: return 0x2C;
    case XK_Insert: return 0x2D;
    case XK_Delete: return 0x2E;
    case XK_Help: return 0x2F;
    case XK_Menu: return 0x5D;
    // The keypad's digit keys as they are named with NumLock off (see the top of the file).
    case XK_KP_Insert: return 0x60;
    case XK_KP_End: return 0x61;
    case XK_KP_Down: return 0x62;
    case XK_KP_Next: return 0x63;
    case XK_KP_Left: return 0x64;
    case XK_KP_Begin: return 0x65;
    case XK_KP_Right: return 0x66;
    case XK_KP_Home: return 0x67;
    case XK_KP_Up: return 0x68;
    case XK_KP_Prior: return 0x69;
    case XK_KP_Delete: case XK_KP_Decimal: return 0x6E;
    case XK_KP_Multiply: return 0x6A;
    case XK_KP_Add: return 0x6B;
    case XK_KP_Separator: return 0x6C;
    case XK_KP_Subtract: return 0x6D;
    case XK_KP_Divide: return 0x6F;
    case XK_KP_Equal: return 0x92;
    case XK_Num_Lock: return 0x90;
    case XK_Scroll_Lock: return 0x91;
    // The punctuation keys, by their unshifted symbol on the US layout, and the extra key of
    // the 105-key board (< > beside left Shift).
    case XK_semicolon: return 0xBA;
    case XK_equal: case XK_plus: return 0xBB;
    case XK_comma: return 0xBC;
    case XK_minus: return 0xBD;
    case XK_period: return 0xBE;
    case XK_slash: return 0xBF;
    case XK_grave: return 0xC0;
    case XK_bracketleft: return 0xDB;
    case XK_backslash: return 0xDC;
    case XK_bracketright: return 0xDD;
    case XK_apostrophe: return 0xDE;
    case XK_less: case XK_greater: return 0xE2;
    // Input-method keys of the Japanese and Korean boards.
    case XK_Hangul: case XK_Kana_Shift: case XK_Hiragana_Katakana: return 0x15;
    case XK_Hangul_Hanja: case XK_Kanji: return 0x19;
    case XK_Henkan_Mode: return 0x1C;
    case XK_Muhenkan: return 0x1D;
    // Browser, media and launch keys.
    case XF86XK_Back: return 0xA6;
    case XF86XK_Forward: return 0xA7;
    case XF86XK_Refresh: case XF86XK_Reload: return 0xA8;
    case XF86XK_Stop: return 0xA9;
    case XF86XK_Search: return 0xAA;
    case XF86XK_Favorites: return 0xAB;
    case XF86XK_HomePage: return 0xAC;
    case XF86XK_AudioMute: return 0xAD;
    case XF86XK_AudioLowerVolume: return 0xAE;
    case XF86XK_AudioRaiseVolume: return 0xAF;
    case XF86XK_AudioNext: return 0xB0;
    case XF86XK_AudioPrev: return 0xB1;
    case XF86XK_AudioStop: return 0xB2;
    case XF86XK_AudioPlay: case XF86XK_AudioPause: return 0xB3;
    case XF86XK_Mail: return 0xB4;
    case XF86XK_AudioMedia: case XF86XK_Tools: return 0xB5;
    case XF86XK_MyComputer: case XF86XK_Explorer: return 0xB6;
    case XF86XK_Calculator: return 0xB7;
    case XF86XK_Sleep: return 0x5F;
    default: return kNoVirtualKey;
  }
}

}  // namespace vl::platform
