#include <spdlog/spdlog.h>

#include <fstream>

#include "core/state/app_state.hpp"

namespace vl::state {

namespace {

// The written debt: the output's name, or "" when none is written down.
std::string read_debt(const std::filesystem::path& file) {
  if (file.empty()) return {};
  // A device name; anything larger, or anything but a plain file of this user's, is no note of ours.
  std::string sink = read_stored_file(file, 64 * 1024).value_or("");
  while (!sink.empty() && (sink.back() == '\n' || sink.back() == '\r')) sink.pop_back();
  return sink;
}

void write_debt(const std::filesystem::path& file, const std::string& sink) {
  if (file.empty()) return;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << sink << '\n';
  out.flush();
  if (!out) spdlog::warn("auto-mute: cannot write down the muted output in {}", file.string());
}

void cross_out_debt(const std::filesystem::path& file) {
  if (file.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

// Pays what `record` owes, under its lock.
void pay_debt(AutoMuteRecord& record, platform::AudioDevices* audio, const std::filesystem::path& debt_file) {
  if (!record.muted) return;
  AutoMuteRecord owed = std::exchange(record, AutoMuteRecord{});
  if (audio) audio->set_output_mute(owed.sink, false);
  cross_out_debt(debt_file);
}

}  // namespace

void AutoMuteState::auto_mute() {
  auto record = muted_.lock();
  if (closed_ || record->muted || !audio_) return;
  auto current = audio_->default_output_mute();
  // A quit that began during the query waits for this lock: it finds nothing to undo.
  if (!current || current->muted || closing_.load()) return;
  // Before the mute: a run that never reaches its unmute leaves this to the next start.
  write_debt(debt_file_, current->sink);
  if (audio_->set_output_mute(current->sink, true)) {
    *record = AutoMuteRecord{true, current->sink};
  } else {
    cross_out_debt(debt_file_);
  }
}

void AutoMuteState::restore_output_mute() {
  auto record = muted_.lock();
  pay_debt(*record, audio_.get(), debt_file_);
}

void AutoMuteState::close_for_quit() {
  closing_.store(true);
  auto record = muted_.lock();
  closed_ = true;
  pay_debt(*record, audio_.get(), debt_file_);
}

void AutoMuteState::settle_left_debt() {
  auto record = muted_.lock();
  if (record->muted || !audio_) return;  // this run's own debt is written there now
  const std::string sink = read_debt(debt_file_);
  if (sink.empty()) {
    cross_out_debt(debt_file_);
    return;
  }
  auto now = audio_->output_mute(sink);
  if (!now) return;  // unplugged or the server is not answering: a later start pays it
  if (now->muted) {
    spdlog::info("auto-mute: unmuting {}, left muted by a run that ended during a dictation", sink);
    audio_->set_output_mute(sink, false);
  }
  cross_out_debt(debt_file_);
}

}  // namespace vl::state
