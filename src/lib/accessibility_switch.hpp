// The program's part in the session's accessibility status (platform/accessibility_status.hpp):
// on for as long as the program runs, as an assistive tool has it. Switched on at the start
// when it is off; put back off at the quit only when this program was the one that switched it
// on, so a user or a screen reader who had it on keeps it on. Each step is logged once.
//
// The launcher keeps the status in the desktop's settings, so it outlives the program and the
// session. A run that ends before its put-back (a kill, a crash, the quit deadline) would leave
// it on for good and the next start would take it for the user's choice. So the switch is
// noted on disk before it is made and the note is removed once the status is back off; a start
// that finds a note left behind owes the put-back itself.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/accessibility_status.hpp"

namespace vl::lib {

class AccessibilitySwitch {
 public:
  // `status` may be empty: then nothing is ever switched. `note` is the file that says the
  // status is on because of this program (state::AppState::accessibility_note); empty: none
  // is kept, and a run that ends before its put-back leaves the status on.
  explicit AccessibilitySwitch(std::shared_ptr<platform::AccessibilityStatus> status,
                               std::filesystem::path note = {});

  // Switches the status on when it is off, writing the note first (crossed out again when the
  // switch fails). Finding it on with a note an earlier run left, takes that run's put-back
  // over. Waits for the status's own time-outs: never call it on the GTK thread. Does nothing
  // after put_back. Any thread.
  void switch_on();

  // Switches the status back off when switch_on turned it on (or took it over), then removes
  // the note; once: later calls and a later switch_on do nothing. A put-back that fails keeps
  // the note for the next start. Waits for a switch_on under way, then for the status's
  // time-outs. Any thread.
  void put_back();

 private:
  std::mutex mutex_;  // held through each whole step, so the two never interleave
  std::shared_ptr<platform::AccessibilityStatus> status_;
  std::filesystem::path note_;
  bool turned_on_ = false;
  bool put_back_ = false;
};

}  // namespace vl::lib
