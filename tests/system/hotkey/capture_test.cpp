/*
 * Tests the shortcut capture: while it is on, keystrokes are swallowed and turned into a preset, a
 * custom combination, a cancel or a refusal instead of driving dictation. The fixture switches
 * capture on in the shared hook state, feeds key events through the keyboard and collects what the
 * callback receives. A finished capture switches its mode off and gives up its callback, so
 * another one needs start_capture() again. The last test checks the label text by itself, without
 * a hook.
 */
#include <gtest/gtest.h>

#include <vector>

#include "system/hotkey/capture.hpp"
#include "system/hotkey/hook_fixture.hpp"

namespace vl::hotkey::test {
namespace {

using platform::HookVerdict;

struct Key {
  std::uint32_t vk;
  bool press;
};
Key P(std::uint32_t vk) { return {vk, true}; }
Key R(std::uint32_t vk) { return {vk, false}; }

class CaptureFixture : public HookFixture {
 protected:
  CaptureFixture() { start_capture(); }

  // Also clears the taint and the remembered modifier, since leftovers from an earlier case would
  // change how the next lone tap is judged.
  void start_capture() {
    auto s = hook_.lock();
    s->capture_mode = true;
    s->capture_tainted = false;
    s->captured_modifier.reset();
    s->capture_callback = std::make_shared<std::function<void(const ShortcutCaptureResult&)>>(
        [this](const ShortcutCaptureResult& r) { results_.push_back(r); });
  }
  // Sends the keys; every one must be swallowed while capture is on.
  void type(const std::vector<Key>& keys) {
    for (const auto& k : keys) {
      // Read before the send, because the key that completes a shortcut ends the capture and must
      // still be swallowed itself. Verdicts of later keys are left to the tests.
      const bool capturing = hook_.copy().capture_mode;
      const auto verdict = keyboard_.send({k.vk, k.press, false});
      if (capturing) {
        EXPECT_EQ(verdict, HookVerdict::swallow) << "key 0x" << std::hex << k.vk;
      }
    }
    scheduler_.run_ready();
  }

  // Grows across type() calls until a test clears it.
  std::vector<ShortcutCaptureResult> results_;
};

// A result with neither a preset nor a combination reads as "cancelled", even one with
// unusable_key set, so the refusal test checks the fields directly.
std::string describe(const ShortcutCaptureResult& r) {
  if (r.preset) return "preset " + std::string(EnumNames<TriggerKey>::names[static_cast<int>(*r.preset)]);
  if (r.combination)
    return "custom " + r.combination->label + " vk " + std::to_string(r.combination->vk_code) + " mask " +
           std::to_string(r.combination->modifiers);
  return "cancelled";
}

TEST_F(CaptureFixture, KeysFormTheirShortcut) {
  struct Case {
    const char* name;
    std::vector<Key> keys;
    const char* result;  // "" = capture still going on
  };
  // A lone modifier counts on its release, a combination on the press of its main key. Ctrl+Space
  // has a preset; with Shift added it has none and becomes custom, with mask 1 + 4 = 5.
  const Case cases[] = {
      {"right Alt alone", {P(kRAlt), R(kRAlt)}, "preset rightAlt"},
      {"left Shift alone", {P(kLShift), R(kLShift)}, "preset leftShift"},
      {"Ctrl+Shift+Space", {P(kLCtrl), P(kLShift), P(kSpace)}, "custom Ctrl + Shift + Space vk 32 mask 5"},
      {"Ctrl+Space", {P(kRCtrl), P(kSpace)}, "preset ctrlSpace"},
      {"Alt+Space", {P(kLAlt), P(kSpace)}, "preset altSpace"},
      {"Space alone is ignored", {P(kSpace), R(kSpace)}, ""},
      {"F2 alone", {P(0x71)}, "preset f2"},
      {"Caps Lock alone", {P(0x14)}, "preset capsLock"},
      {"F5 alone", {P(0x74)}, "custom F5 vk 116 mask 0"},
      {"Ctrl+F2", {P(kLCtrl), P(0x71)}, "custom Ctrl + F2 vk 113 mask 1"},
      {"Esc alone cancels", {P(kEsc)}, "cancelled"},
      {"Ctrl+Esc", {P(kLCtrl), P(kEsc)}, "custom Ctrl + Key(0x1B) vk 27 mask 1"},
      {"Win+K", {P(kLWin), P(0x4B)}, "custom Win + K vk 75 mask 8"},
      {"Win alone gives nothing", {P(kLWin), R(kLWin)}, ""},
      {"both Ctrls then a lone right Ctrl",
       {P(kLCtrl), P(kRCtrl), R(kRCtrl), R(kLCtrl), P(kRCtrl), R(kRCtrl)}, "preset rightCtrl"},
      {"a letter taints the next lone tap only",
       {P(0x41), R(0x41), P(kRAlt), R(kRAlt), P(kLAlt), R(kLAlt)}, "preset leftAlt"},
      {"a modifier released while another is down waits", {P(kRShift), P(kLCtrl), R(kLCtrl)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases end on a press. Without this reset, the Shift held by Ctrl+Shift+Space would
    // still count in the Ctrl+Space case.
    hook_.lock()->modifier_down = {};
    results_.clear();
    start_capture();
    type(c.keys);
    if (*c.result == '\0') {
      // The message is evaluated only on failure, so front() is never called on an empty vector.
      EXPECT_TRUE(results_.empty()) << describe(results_.front());
      EXPECT_TRUE(hook_.copy().capture_mode);
    } else {
      ASSERT_EQ(results_.size(), 1u);
      EXPECT_EQ(describe(results_[0]), c.result);
      EXPECT_FALSE(hook_.copy().capture_mode);
      EXPECT_FALSE(hook_.copy().capture_callback) << "the callback is taken out of its slot";
    }
  }
}

TEST_F(CaptureFixture, AfterTheResultTheReleasesReachTheApplication) {
  type({P(kLCtrl), P(0x43)});
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(describe(results_[0]), "custom Ctrl + C vk 67 mask 1");
  EXPECT_EQ(keyboard_.release(0x43), HookVerdict::pass_on);
  EXPECT_EQ(keyboard_.release(kLCtrl), HookVerdict::pass_on);
  // Modifiers are tracked through the capture as well, so none is left stuck down.
  EXPECT_EQ(hook_.copy().modifier_down, (std::array<bool, 8>{}));
  EXPECT_EQ(ran(), "") << "capture never wakes or starts a dictation";
}

TEST_F(CaptureFixture, CaptureSwitchedOffMeanwhileDropsTheResult) {
  // Only the callback goes; capture mode stays on, so F5 is still swallowed and ends the capture.
  hook_.lock()->capture_callback.reset();
  type({P(0x74)});
  EXPECT_TRUE(results_.empty());
  EXPECT_FALSE(hook_.copy().capture_mode);
}

// A key without a code of its own (0xFF) would stand for every such key: it is refused,
// the user is told, and the capture waits for another key.
TEST_F(CaptureFixture, AKeyWithoutACodeIsRefusedAndCaptureGoesOn) {
  // Still one result after Ctrl is let go: the refused key keeps that release from counting as a
  // lone Ctrl tap.
  type({P(kLCtrl), P(platform::kNoVirtualKey), R(platform::kNoVirtualKey), R(kLCtrl)});
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_TRUE(results_[0].unusable_key);
  EXPECT_FALSE(results_[0].preset || results_[0].combination);
  EXPECT_TRUE(hook_.copy().capture_mode);
  EXPECT_TRUE(hook_.copy().capture_callback) << "the callback stays for the next key";
  // Capture is not started again here; the same one takes this key.
  type({P(kLCtrl), P(0x67)});
  ASSERT_EQ(results_.size(), 2u);
  EXPECT_EQ(describe(results_[1]), "custom Ctrl + Key(0x67) vk 103 mask 1");
  // Outside a capture such a key changes nothing and passes.
  EXPECT_EQ(keyboard_.press(platform::kNoVirtualKey), HookVerdict::pass_on);
  EXPECT_EQ(ran(), "");
}

TEST_F(CaptureFixture, WholeKeyboardIsGrabbedOnlyWhileCapturing) {
  keyboard_.refresh_grabs();
  EXPECT_TRUE(keyboard_.grabs().whole_keyboard);
  type({P(0x71)});
  EXPECT_FALSE(keyboard_.grabs().whole_keyboard);
}

TEST(HotkeyLabel, NamesKeysAndModifiers) {
  struct Case {
    std::uint32_t vk, mask;
    const char* label;
  };
  // Mask bits are 1 Ctrl, 2 Alt, 4 Shift and 8 Win, so 15 names all four, in that order. A code
  // without a name is shown in hex.
  const Case cases[] = {
      {0x20, 5, "Ctrl + Shift + Space"}, {0x74, 0, "F5"},       {0x7B, 2, "Alt + F12"},
      {0x30, 1, "Ctrl + 0"},             {0xC0, 1, "Ctrl + `"}, {0xDC, 4, "Shift + \\"},
      {0x0D, 8, "Win + Enter"},          {0x05, 1, "Ctrl + Key(0x05)"},
      {0x58, 15, "Ctrl + Alt + Shift + Win + X"}, {0x7C, 0, "Key(0x7C)"},
  };
  for (const auto& c : cases) EXPECT_EQ(hotkey_label(c.vk, c.mask), c.label);
}

}  // namespace
}  // namespace vl::hotkey::test
