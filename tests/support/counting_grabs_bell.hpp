// A stand-in for a running keyboard hook's grabs bell, for tests of the code that changes
// what the hook grabs from other threads.
#pragma once

#include <atomic>
#include <memory>

#include "common/guarded.hpp"
#include "system/hotkey/hook_state.hpp"

namespace vl::test {

// Stands in for a running hook's bell on a record (the process-wide one by default) while
// it lives, counting the rings.
class CountingGrabsBell {
 public:
  explicit CountingGrabsBell(vl::Guarded<vl::hotkey::HotkeyHookState>& record = vl::hotkey::hotkey_hook_state())
      : record_(record) {
    record_.lock()->grabs_bell = [rings = rings_] { rings->fetch_add(1); };
  }
  ~CountingGrabsBell() { record_.lock()->grabs_bell = nullptr; }
  CountingGrabsBell(const CountingGrabsBell&) = delete;
  CountingGrabsBell& operator=(const CountingGrabsBell&) = delete;
  int rings() const { return rings_->load(); }

 private:
  vl::Guarded<vl::hotkey::HotkeyHookState>& record_;
  std::shared_ptr<std::atomic<int>> rings_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace vl::test
