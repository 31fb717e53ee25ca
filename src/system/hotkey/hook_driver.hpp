// Connects the hook logic to a keyboard hook backend: each event is decided by
// low_level_keyboard_proc and the collected work is run afterwards, every item on a task of
// its own that nobody waits for, so the hook thread returns to the desktop's events at once.
#pragma once

#include <functional>
#include <memory>

#include "common/guarded.hpp"
#include "platform/keyboard_hook.hpp"
#include "system/hotkey/win_hook.hpp"

namespace vl::hotkey {

// Where the hook's work runs. The real one starts a detached thread per task; tests use a
// virtual clock and run the tasks themselves.
class HookScheduler {
 public:
  virtual ~HookScheduler() = default;
  virtual HookClock::time_point now() = 0;
  // Runs `task` soon on a thread of its own. A task that cannot be started is logged and
  // dropped; the caller never waits.
  virtual void spawn(std::function<void()> task) = 0;
  // Runs `task` on a thread of its own once `due` has passed.
  virtual void spawn_at(HookClock::time_point due, std::function<void()> task) = 0;
};

// A fresh detached thread per task (unnamed, default stack). Exceptions a task throws are
// logged and end only that task.
std::unique_ptr<HookScheduler> make_thread_scheduler();

// Sends the Alt-menu guard: the key with no effect (virtual key 0xFF) pressed and released,
// marked as the program's own. Empty: no guard is sent.
using AltGuardSender = std::function<void()>;

// The guard through a synthetic input backend; empty without one.
AltGuardSender alt_guard_through(std::shared_ptr<platform::SyntheticInput> input);

// Runs what one event collected, in this order: the Alt-menu guard (on the calling thread,
// before anything else), the captured shortcut's delivery, the delayed start, wake, start,
// finish, cancel. Call with no lock held.
void run_hook_work(Guarded<HotkeyHookState>& hook, HookWork&& work, HookScheduler& scheduler,
                   const AltGuardSender& guard = {});

// Told how the backend fared with the grab of a trigger's combination (none for a
// single-modifier trigger). Runs on a task of its own, holding no lock.
using CombinationGrabObserver = std::function<void(const TriggerConfig& trigger, platform::CombinationGrab outcome)>;

// The hook logic as a backend's client. The record and scheduler must outlive it. With a
// session lock, trigger and Esc presses on a locked screen act on nothing.
class HookDriver final : public platform::KeyboardHookClient {
 public:
  HookDriver(Guarded<HotkeyHookState>& hook, HookScheduler& scheduler, AltGuardSender guard = {},
             CombinationGrabObserver grab_observer = {}, std::shared_ptr<platform::SessionLock> lock = {})
      : hook_(hook),
        scheduler_(scheduler),
        guard_(std::move(guard)),
        grab_observer_(std::move(grab_observer)),
        lock_(std::move(lock)) {}

  platform::HookVerdict on_key(const platform::KeyEvent& event) override;
  platform::KeyGrabs wanted_grabs() override;
  void resync_modifiers(const platform::ModifierSnapshot& down) override;
  platform::KeysToVerify keys_to_verify() override;
  void set_grabs_bell(std::function<void()> bell) override;
  // Notes the outcome in the record (combination_grab) when it concerns the trigger
  // configured now, and tells the observer; an outcome for a trigger replaced meanwhile is
  // dropped (the new one's follows).
  void combination_grab_changed(std::optional<platform::KeyGrabs::Combination> combination,
                                platform::CombinationGrab outcome) override;

 private:
  Guarded<HotkeyHookState>& hook_;
  HookScheduler& scheduler_;
  AltGuardSender guard_;
  CombinationGrabObserver grab_observer_;
  std::shared_ptr<platform::SessionLock> lock_;
};

}  // namespace vl::hotkey
