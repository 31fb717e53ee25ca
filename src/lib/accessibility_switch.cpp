#include "lib/accessibility_switch.hpp"

#include <spdlog/spdlog.h>

#include <system_error>

#include "common/fs.hpp"

namespace vl::lib {

namespace {

// Anything larger than a line is no note of ours.
constexpr std::size_t kMaxNoteBytes = 4096;
constexpr std::string_view kNoteText = "the accessibility status is on because Vocalith switched it on\n";

// Whether an earlier run left its note: a plain small file of this user's, whatever it says.
bool note_left(const std::filesystem::path& note) {
  return !note.empty() && read_stored_file(note, kMaxNoteBytes).has_value();
}

void write_note(const std::filesystem::path& note) {
  if (note.empty()) return;
  if (auto written = write_file_atomic(note, kNoteText); !written) {
    spdlog::warn("accessibility status: cannot note that it is switched on ({}); a run that ends before its quit "
                 "leaves it on",
                 written.error());
  }
}

void cross_out_note(const std::filesystem::path& note) {
  if (note.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(note, ignored);
}

}  // namespace

AccessibilitySwitch::AccessibilitySwitch(std::shared_ptr<platform::AccessibilityStatus> status,
                                         std::filesystem::path note)
    : status_(std::move(status)), note_(std::move(note)) {}

void AccessibilitySwitch::switch_on() {
  std::lock_guard lock(mutex_);
  if (!status_ || put_back_ || turned_on_) return;
  const auto on = status_->enabled();
  if (!on) {
    // A note stays: the status may still be on once the launcher answers again.
    spdlog::info("accessibility status: left as it is: {}", on.error());
    return;
  }
  if (*on) {
    if (note_left(note_)) {
      turned_on_ = true;
      spdlog::info("accessibility status: already on, left on by an earlier run that ended without switching it back "
                   "off; it goes off at the quit");
    } else {
      spdlog::info("accessibility status: already on");
    }
    return;
  }
  // Before the switch: a run that never reaches its put-back leaves this to the next start.
  write_note(note_);
  if (auto set = status_->set_enabled(true); !set) {
    cross_out_note(note_);
    spdlog::warn("accessibility status: could not switch it on (Firefox and Qt fields stay unread): {}", set.error());
    return;
  }
  turned_on_ = true;
  spdlog::info("accessibility status: switched on, so that Firefox and Qt show their focused fields");
}

void AccessibilitySwitch::put_back() {
  std::lock_guard lock(mutex_);
  if (put_back_) return;
  put_back_ = true;
  if (!turned_on_) return;
  if (auto set = status_->set_enabled(false); !set) {
    spdlog::warn("accessibility status: could not switch it back off: {}", set.error());
    return;
  }
  cross_out_note(note_);
  spdlog::info("accessibility status: switched back off");
}

}  // namespace vl::lib
