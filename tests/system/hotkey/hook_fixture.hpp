// A hook record of the test's own with counting callbacks, driven through the fake keyboard
// hook and the virtual-clock scheduler.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "support/fake_desktop.hpp"
#include "support/fake_keyboard_hook.hpp"
#include "system/hotkey/hook_driver.hpp"

namespace vl::hotkey::test {

inline constexpr std::uint32_t kLCtrl = 0xA2, kRCtrl = 0xA3, kLAlt = 0xA4, kRAlt = 0xA5, kLShift = 0xA0,
                               kRShift = 0xA1, kLWin = 0x5B, kSpace = 0x20, kEsc = 0x1B, kKeyC = 0x43;

class HookFixture : public ::testing::Test {
 protected:
  HookFixture() {
    auto record = [this](const char* name) {
      return std::make_shared<std::function<void()>>([this, name] {
        if (!ran_.empty()) ran_ += ",";
        ran_ += name;
      });
    };
    hook_.lock()->callbacks = {record("wake"), record("start"), record("finish"), record("cancel")};
    keyboard_.attach(driver_);
  }

  void configure(TriggerKey key, TriggerBehavior behavior, CustomHotkeySpec custom = {}) {
    auto s = hook_.lock();
    s->trigger_key = key;
    s->trigger_behavior = behavior;
    s->custom_hotkey = std::move(custom);
  }
  void hold_modifiers(std::initializer_list<std::uint32_t> keys) {
    auto s = hook_.lock();
    s->modifier_down = {};
    for (auto vk : keys) s->modifier_down[*modifier_index(vk)] = true;
  }
  // The callbacks run since the last call, in the order they ran.
  std::string ran() {
    scheduler_.run_ready();
    return std::exchange(ran_, {});
  }

  Guarded<HotkeyHookState> hook_;
  vl::test::FakeHookScheduler scheduler_;
  std::shared_ptr<vl::test::FakeSessionLock> lock_ = std::make_shared<vl::test::FakeSessionLock>();
  HookDriver driver_{hook_, scheduler_, {}, {}, lock_};
  vl::test::FakeKeyboardHook keyboard_;

 private:
  std::string ran_;
};

}  // namespace vl::hotkey::test
