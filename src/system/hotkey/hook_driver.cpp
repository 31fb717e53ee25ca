/*
 * Carries each key event from the backend through the hook logic and then performs what that logic
 * decided. The decision is made under the record's lock, while callbacks and the synthetic guard
 * key run after its release, so they may take the lock themselves. Callbacks go to the scheduler,
 * whose real form gives each a detached thread. The backend's grab reports take the same path:
 * noted under the lock, announced outside it.
 */
#include "system/hotkey/hook_driver.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <thread>
#include <utility>

namespace vl::hotkey {
namespace {

constexpr std::uint16_t kVkAltGuard = 0xFF;

// An exception leaving a thread's body would terminate the process, so the task's failure stops
// here.
void run_logged(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    spdlog::error("win_hook: a hook callback failed: {}", e.what());
  } catch (...) {
    spdlog::error("win_hook: a hook callback failed");
  }
}

class ThreadScheduler final : public HookScheduler {
 public:
  HookClock::time_point now() override { return HookClock::now(); }
  void spawn(std::function<void()> task) override {
    start([task = std::move(task)] { run_logged(task); });
  }
  void spawn_at(HookClock::time_point due, std::function<void()> task) override {
    start([due, task = std::move(task)] {
      std::this_thread::sleep_until(due);
      run_logged(task);
    });
  }

 private:
  static void start(std::function<void()> body) {
    try {
      std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
      // The event's verdict stands; only this action is lost.
      spdlog::error("win_hook: cannot start a callback thread: {}", e.what());
    }
  }
};

void spawn_callback(HookScheduler& scheduler, const HookCallback& callback) {
  // The task holds its own share of the callback, which stays alive even if the record's slot is
  // replaced before the thread runs.
  if (callback) scheduler.spawn([callback] { (*callback)(); });
}

}  // namespace

std::unique_ptr<HookScheduler> make_thread_scheduler() { return std::make_unique<ThreadScheduler>(); }

AltGuardSender alt_guard_through(std::shared_ptr<platform::SyntheticInput> input) {
  // An empty sender is what run_hook_work tests for before calling the guard.
  if (!input) return {};
  return [input = std::move(input)] {
    const platform::KeyInput keys[] = {{.vk = kVkAltGuard}, {.vk = kVkAltGuard, .flags = platform::kKeyUp}};
    input->send_input(keys);
  };
}

void run_hook_work(Guarded<HotkeyHookState>& hook, HookWork&& work, HookScheduler& scheduler,
                   const AltGuardSender& guard) {
  // The callbacks are handed to their threads before the guard goes out: a stop must not
  // wait for the guard's way to the X server.
  spawn_callback(scheduler, work.wake);
  // Each callback gets its own task, so wake and start from one event may overlap or run in either
  // order.
  spawn_callback(scheduler, work.start);
  spawn_callback(scheduler, work.finish);
  spawn_callback(scheduler, work.cancel);
  if (work.alt_guard_now && guard) guard();
  if (work.capture_callback && work.capture_result) {
    scheduler.spawn([callback = std::move(work.capture_callback), result = std::move(*work.capture_result)] {
      (*callback)(result);
    });
  }
  if (work.delayed_start_generation) {
    const AltGuardSender at_start = work.alt_guard_at_delayed_start ? guard : AltGuardSender{};
    // The hook is captured by reference, so the record must outlive this wait.
    scheduler.spawn_at(work.delayed_start_due, [&hook, generation = *work.delayed_start_generation, at_start] {
      // The press is checked again once the wait is over. If it was generation 7 and the key's
      // release has made it 8, the result is nullopt and neither guard nor callback runs. A start
      // with an empty slot still sends the guard.
      const auto start = delayed_start(hook, generation);
      if (!start) return;
      if (at_start) at_start();
      if (*start) (**start)();
    });
  }
}

platform::HookVerdict HookDriver::on_key(const platform::KeyEvent& event) {
  HookWork work = low_level_keyboard_proc(hook_, event, scheduler_.now(), lock_.get());
  // Saved first, because the work is moved away on the next line.
  const platform::HookVerdict verdict = work.verdict;
  run_hook_work(hook_, std::move(work), scheduler_, guard_);
  return verdict;
}

platform::KeysToVerify HookDriver::keys_to_verify() { return hotkey::keys_to_verify(hook_); }

platform::KeyGrabs HookDriver::wanted_grabs() { return hotkey::wanted_grabs(*hook_.lock()); }

void HookDriver::resync_modifiers(const platform::ModifierSnapshot& down) { hotkey::resync_modifiers(hook_, down); }

void HookDriver::combination_grab_changed(std::optional<platform::KeyGrabs::Combination> combination,
                                          platform::CombinationGrab outcome) {
  TriggerConfig trigger;
  {
    auto s = hook_.lock();
    // A single-modifier trigger wants no combination, so for it only a report without one matches.
    if (hotkey::wanted_grabs(*s).combination != combination) return;
    s->combination_grab = HotkeyHookState::CombinationGrabReport{combination, outcome};
    // Copied under the same lock as the check, so the observer is told of the trigger the outcome
    // belongs to.
    trigger = {s->trigger_key, s->custom_hotkey, s->trigger_behavior};
  }
  if (grab_observer_) {
    scheduler_.spawn([observer = grab_observer_, trigger = std::move(trigger), outcome] { observer(trigger, outcome); });
  }
}

void HookDriver::set_grabs_bell(std::function<void()> bell) {
  // The old bell is destroyed after the lock is released.
  const auto old = std::exchange(hook_.lock()->grabs_bell, std::move(bell));
}

}  // namespace vl::hotkey
