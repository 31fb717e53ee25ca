#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "platform/linux/keyboard_hook_x11.hpp"

namespace vl::platform {
namespace {

TEST(KeysymToVk, TranslatesTheKeysTheHookMatches) {
  struct Case {
    unsigned long keysym;
    std::uint32_t vk;
  };
  const Case cases[] = {
      {XK_Alt_R, 0xA5},       {XK_ISO_Level3_Shift, 0xA5}, {XK_Alt_L, 0xA4},   {XK_Control_L, 0xA2},
      {XK_Control_R, 0xA3},   {XK_Shift_L, 0xA0},          {XK_Shift_R, 0xA1}, {XK_Super_L, 0x5B},
      {XK_Super_R, 0x5C},     {XK_Caps_Lock, 0x14},        {XK_F1, 0x70},      {XK_F2, 0x71},
      {XK_F24, 0x87},         {XK_space, 0x20},            {XK_Escape, 0x1B},  {XK_a, 0x41},
      {XK_Z, 0x5A},           {XK_0, 0x30},                {XK_9, 0x39},       {XK_grave, 0xC0},
      {XK_backslash, 0xDC},   {XK_KP_5, 0x65},             {XK_Return, 0x0D},  {0 /* NoSymbol */, 0xFF},
      {XK_Greek_alpha, 0xE8},
  };
  for (const auto& c : cases) EXPECT_EQ(keysym_to_vk(c.keysym), c.vk) << std::hex << c.keysym;
}

TEST(InjectedKeys, EachNoteMatchesOneEventOfItsCodeAndDirection) {
  using namespace std::chrono_literals;
  const auto now = std::chrono::steady_clock::now();
  const InjectedKey keys[] = {{37, true}, {55, true}, {55, false}, {37, false}};
  note_injected_keys(keys);
  EXPECT_TRUE(take_injected_key(55, false, now + 1ms)) << "out of order: notes are matched by code";
  EXPECT_FALSE(take_injected_key(55, false, now + 1ms)) << "used up";
  EXPECT_TRUE(take_injected_key(37, true, now + 1ms));
  EXPECT_FALSE(take_injected_key(38, true, now + 1ms)) << "a user's key in between";
  EXPECT_TRUE(take_injected_key(55, true, now + 1ms));
  EXPECT_FALSE(take_injected_key(37, false, now + 3s)) << "a note no event matched soon is forgotten";

  // A flood of notes keeps only the newest.
  std::vector<InjectedKey> flood(600, InjectedKey{90, true});
  flood.back() = {91, true};
  note_injected_keys(flood);
  int matched = 0;
  while (take_injected_key(90, true, std::chrono::steady_clock::now())) ++matched;
  EXPECT_EQ(matched, 511);
  EXPECT_TRUE(take_injected_key(91, true, std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace vl::platform
