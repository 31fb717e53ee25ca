// A keyboard hook backend and a hook scheduler for unit tests. The fake hook hands key
// events to its client synchronously and records each verdict, every change of the wanted
// grabs and the Alt-menu guards it was asked to send; its "server" modifier state is what
// a resync reports. The scheduler keeps a virtual clock: spawned tasks wait until
// run_ready() or advance(), so a test sees exactly which callbacks ran, in which order.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/keyboard_hook.hpp"
#include "system/hotkey/hook_driver.hpp"

namespace vl::test {

class FakeHookScheduler : public vl::hotkey::HookScheduler {
 public:
  using TimePoint = vl::hotkey::HookClock::time_point;

  TimePoint now() override { return now_; }
  void spawn(std::function<void()> task) override { timed_.push_back({now_, std::move(task)}); }
  void spawn_at(TimePoint due, std::function<void()> task) override { timed_.push_back({due, std::move(task)}); }

  // Runs every task that is due, earliest first, in the order spawned among equals (tasks
  // spawned meanwhile included).
  void run_ready() {
    for (;;) {
      auto next = timed_.end();
      for (auto it = timed_.begin(); it != timed_.end(); ++it) {
        if (it->due <= now_ && (next == timed_.end() || it->due < next->due)) next = it;
      }
      if (next == timed_.end()) return;
      auto task = std::move(next->task);
      timed_.erase(next);
      task();
    }
  }
  void advance(std::chrono::milliseconds by) {
    now_ += by;
    run_ready();
  }
  // Tasks waiting for a later time (a delayed start).
  std::size_t waiting() const {
    std::size_t n = 0;
    for (const auto& t : timed_) n += t.due > now_ ? 1 : 0;
    return n;
  }

 private:
  struct Timed {
    TimePoint due;
    std::function<void()> task;
  };
  TimePoint now_{std::chrono::seconds(1000)};
  std::vector<Timed> timed_;
};

class FakeKeyboardHook : public vl::platform::KeyboardHook {
 public:
  // Blocks until stop(), like the real hook, after attaching the client.
  std::expected<void, std::string> run(vl::platform::KeyboardHookClient& client) override {
    attach(client);
    std::unique_lock lock(mutex_);
    stopped_cv_.wait(lock, [this] { return stopped_; });
    return {};
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    stopped_cv_.notify_all();
  }

  // What run() does before its loop: the server's modifiers, then the first grabs.
  void attach(vl::platform::KeyboardHookClient& client) {
    client_ = &client;
    // Counts on a shared counter, not on this object: the record may outlive the fake.
    client_->set_grabs_bell([rings = bell_rings] { rings->fetch_add(1); });
    client_->resync_modifiers(server_modifiers);
    refresh_grabs();
  }
  vl::platform::HookVerdict press(std::uint32_t vk) { return send({vk, true, false}); }
  vl::platform::HookVerdict release(std::uint32_t vk) { return send({vk, false, false}); }
  vl::platform::HookVerdict send(const vl::platform::KeyEvent& event) {
    const auto verdict = client_->on_key(event);
    verdicts.push_back(verdict);
    if (verdict == vl::platform::HookVerdict::alt_menu_guard) ++guards_sent;
    refresh_grabs();
    return verdict;
  }
  // A focus change: the server's modifiers are read again.
  void focus_changed() { client_->resync_modifiers(server_modifiers); }
  // What the real hook does after each wake: the keys the client wants checked that are up
  // on the "server" (not in server_keys_down) are reported released.
  void verify_held_keys() {
    const auto keys = client_->keys_to_verify();
    for (std::size_t i = 0; i < keys.count; ++i) {
      if (std::find(server_keys_down.begin(), server_keys_down.end(), keys.vk[i]) == server_keys_down.end()) {
        send({keys.vk[i], false, false});
      }
    }
  }
  // Picks up grab changes made by other threads (the real hook is woken by its bell).
  void refresh_grabs() {
    const auto wanted = client_->wanted_grabs();
    if (grab_history.empty() || grab_history.back() != wanted) grab_history.push_back(wanted);
  }
  const vl::platform::KeyGrabs& grabs() const { return grab_history.back(); }

  vl::platform::ModifierSnapshot server_modifiers{};
  std::vector<std::uint32_t> server_keys_down;
  std::vector<vl::platform::HookVerdict> verdicts;
  std::vector<vl::platform::KeyGrabs> grab_history;
  int guards_sent = 0;
  // How often another thread rang for a look at the grabs.
  std::shared_ptr<std::atomic<int>> bell_rings = std::make_shared<std::atomic<int>>(0);

 private:
  vl::platform::KeyboardHookClient* client_ = nullptr;
  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
};

}  // namespace vl::test
