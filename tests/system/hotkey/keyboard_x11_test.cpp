/*
 * Checks two helpers of the X11 keyboard hook. The first test runs a table of X keysyms through
 * keysym_to_vk and compares the virtual-key codes. The second registers injected key events with
 * note_injected_keys, then claims them one at a time with take_injected_key. The notes outlive
 * each call, so the order of the claims in that test matters.
 */
#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include "platform/linux/keyboard_hook_x11.hpp"

namespace vl::platform {
namespace {

TEST(KeysymToVk, TranslatesTheKeysTheHookMatches) {
  struct Case {
    const char* name;
    unsigned long keysym;
    std::uint32_t vk;
  };
  // Several keysyms may share one code: both Enter keys give 0x0D, and XK_KP_Home and XK_KP_7 both
  // give 0x67. A keysym without a code must give kNoVirtualKey.
  const Case cases[] = {
      {"right Alt", XK_Alt_R, 0xA5},
      {"AltGr", XK_ISO_Level3_Shift, 0xA5},
      {"left Alt", XK_Alt_L, 0xA4},
      {"left Ctrl", XK_Control_L, 0xA2},
      {"right Ctrl", XK_Control_R, 0xA3},
      {"left Shift", XK_Shift_L, 0xA0},
      {"right Shift", XK_Shift_R, 0xA1},
      {"left Win", XK_Super_L, 0x5B},
      {"right Win", XK_Super_R, 0x5C},
      {"Caps Lock", XK_Caps_Lock, 0x14},
      {"F1", XK_F1, 0x70},
      {"F24", XK_F24, 0x87},
      {"Space", XK_space, 0x20},
      {"Esc", XK_Escape, 0x1B},
      {"a", XK_a, 0x41},
      {"Z", XK_Z, 0x5A},
      {"9", XK_9, 0x39},
      {"Enter", XK_Return, 0x0D},
      {"keypad Enter is Enter", XK_KP_Enter, 0x0D},
      {"Home", XK_Home, 0x24},
      {"End", XK_End, 0x23},
      {"Insert", XK_Insert, 0x2D},
      {"Delete", XK_Delete, 0x2E},
      {"Page Up", XK_Prior, 0x21},
      {"Pause", XK_Pause, 0x13},
      {"Break", XK_Break, 0x03},
      {"Print", XK_Print, 0x2C},
      {"Menu", XK_Menu, 0x5D},
      // The keypad is named by its NumLock-off keysyms; each key keeps its digit code, apart
      // from the navigation key it doubles.
      {"keypad 7 / Home", XK_KP_Home, 0x67},
      {"keypad 7", XK_KP_7, 0x67},
      {"keypad 1 / End", XK_KP_End, 0x61},
      {"keypad 0 / Insert", XK_KP_Insert, 0x60},
      {"keypad 8 / Up", XK_KP_Up, 0x68},
      {"keypad 2 / Down", XK_KP_Down, 0x62},
      {"keypad 4 / Left", XK_KP_Left, 0x64},
      {"keypad 6 / Right", XK_KP_Right, 0x66},
      {"keypad 9 / Page Up", XK_KP_Prior, 0x69},
      {"keypad 3 / Page Down", XK_KP_Next, 0x63},
      {"keypad 5", XK_KP_Begin, 0x65},
      {"keypad . / Delete", XK_KP_Delete, 0x6E},
      {"keypad /", XK_KP_Divide, 0x6F},
      {"keypad *", XK_KP_Multiply, 0x6A},
      {"keypad -", XK_KP_Subtract, 0x6D},
      {"keypad +", XK_KP_Add, 0x6B},
      {"Num Lock", XK_Num_Lock, 0x90},
      {"grave", XK_grave, 0xC0},
      {"backslash", XK_backslash, 0xDC},
      {"semicolon", XK_semicolon, 0xBA},
      {"apostrophe", XK_apostrophe, 0xDE},
      {"the 105-key board's < > key", XK_less, 0xE2},
      {"volume down", XF86XK_AudioLowerVolume, 0xAE},
      {"mute", XF86XK_AudioMute, 0xAD},
      {"play", XF86XK_AudioPlay, 0xB3},
      {"mail", XF86XK_Mail, 0xB4},
      {"calculator", XF86XK_Calculator, 0xB7},
      {"browser back", XF86XK_Back, 0xA6},
      {"no symbol", 0, kNoVirtualKey},
      {"a letter of another script", XK_Greek_alpha, kNoVirtualKey},
      {"a launch key with no code", XF86XK_Launch5, kNoVirtualKey},
  };
  // The row's name is printed on a mismatch, since the numbers alone would not tell which key
  // failed.
  for (const auto& c : cases) EXPECT_EQ(keysym_to_vk(c.keysym), c.vk) << c.name;
}

TEST(InjectedKeys, EachNoteMatchesOneEventOfItsCodeAndDirection) {
  using namespace std::chrono_literals;
  // One base time is passed with offsets, so the ages of the notes are set by the test instead of
  // by how fast it runs.
  const auto now = std::chrono::steady_clock::now();
  const InjectedKey keys[] = {{37, true}, {55, true}, {55, false}, {37, false}};
  note_injected_keys(keys);
  EXPECT_TRUE(take_injected_key(55, false, now + 1ms)) << "out of order: notes are matched by code";
  EXPECT_FALSE(take_injected_key(55, false, now + 1ms)) << "used up";
  EXPECT_TRUE(take_injected_key(37, true, now + 1ms));
  EXPECT_FALSE(take_injected_key(38, true, now + 1ms)) << "a user's key in between";
  EXPECT_TRUE(take_injected_key(55, true, now + 1ms));
  // The release of 37 was noted and never claimed, so only its age of about three seconds can make
  // this claim fail.
  EXPECT_FALSE(take_injected_key(37, false, now + 3s)) << "a note no event matched soon is forgotten";

  // A flood of notes keeps only the newest.
  std::vector<InjectedKey> flood(600, InjectedKey{90, true});
  // The last of the 600 notes gets another code, which shows which end of the queue is dropped.
  flood.back() = {91, true};
  note_injected_keys(flood);
  // Each successful claim uses up one note, so the loop ends when none of code 90 is left.
  int matched = 0;
  while (take_injected_key(90, true, std::chrono::steady_clock::now())) ++matched;
  // 512 notes survive: 511 of code 90 and the final one of code 91, claimed next.
  EXPECT_EQ(matched, 511);
  EXPECT_TRUE(take_injected_key(91, true, std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace vl::platform
