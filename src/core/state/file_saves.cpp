#include "core/state/file_saves.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "common/fs.hpp"
#include "core/lexicon/lexicon_store.hpp"
#include "core/state/app_state.hpp"
#include "core/state/history_save.hpp"
#include "core/state/persistence.hpp"
#include "core/state/recognition_settings.hpp"
#include "core/state/snapshot.hpp"

namespace vl::state {

namespace {

// One saved file as the user hears of it.
struct SavedFile {
  std::size_t slot;           // its place in AppStateInner::unsaved_file_banners
  std::string_view unsaved;   // the failed save's banner
  std::string_view kept;      // what becomes of the change meanwhile
  std::string_view unread;    // the start's banner when the file could not be read whole
};

constexpr SavedFile kConfigFile{0, kConfigUnsavedBanner, "更改暂存在内存中，下次更改设置或退出程序时会再次保存",
                                "⚠️ 设置未能完整读取："};
constexpr SavedFile kHistoryFile{1, kHistoryUnsavedBanner, "新的记录暂存在内存中，下次听写结束或退出程序时会再次保存",
                                 "⚠️ 听写历史未能完整读取："};
constexpr SavedFile kLexiconFile{2, kLexiconUnsavedBanner, "更改暂存在内存中，下次修改词库或退出程序时会再次保存",
                                 "⚠️ 词库未能完整读取："};

// A failed save puts its banner over whatever stood; a save that succeeds takes its own
// failure's banner away, in favour of another file's that is still owed a save. Runs under
// the file's save lock, so the last save of each file has the last word.
SaveReport banner_report(const std::weak_ptr<AppState>& weak, const SavedFile& file) {
  SaveReport report;
  report.record = [weak, file](const std::string* failure) {
    auto state = weak.lock();
    if (!state) return false;
    auto inner = state->inner.lock();
    std::string& owed = inner->unsaved_file_banners[file.slot];
    std::string& banner = inner->status_banner;
    if (failure) {
      owed = bounded_banner_text(fmt::format("{}{}。{}", file.unsaved, *failure, file.kept));
      if (owed == banner) return false;
      banner = owed;
      return true;
    }
    owed.clear();
    if (!banner.starts_with(file.unsaved)) return false;
    const auto& all = inner->unsaved_file_banners;
    auto still_owed = std::ranges::find_if(all, [](const std::string& text) { return !text.empty(); });
    banner = still_owed == all.end() ? std::string() : *still_owed;
    return true;
  };
  report.changed = [weak] {
    if (auto state = weak.lock()) emit_state_changed(*state);
  };
  return report;
}

}  // namespace

void report_saves(const std::shared_ptr<AppState>& state) {
  state->config_save_mutex.set_report(banner_report(state, kConfigFile));
  state->history_save_mutex.set_report(banner_report(state, kHistoryFile));
  if (state->lexicon) state->lexicon->save_mutex().set_report(banner_report(state, kLexiconFile));
}

void announce_saved_change(AppState& state, bool saved, std::string banner) {
  if (saved) {
    set_status_banner(state, std::move(banner));
  } else {
    emit_state_changed(state);
  }
}

std::string unreadable_file_banner(AppState& state) {
  const std::pair<SaveMutex*, const SavedFile*> files[] = {
      {&state.config_save_mutex, &kConfigFile},
      {&state.history_save_mutex, &kHistoryFile},
      {state.lexicon ? &state.lexicon->save_mutex() : nullptr, &kLexiconFile},
  };
  for (const auto& [mutex, file] : files) {
    if (!mutex) continue;
    std::lock_guard lock(*mutex);
    if (auto settled = mutex->settle_backup(); !settled)
      return bounded_banner_text(fmt::format("{}{}", file->unread, settled.error()));
  }
  return {};
}

void save_owed_files(AppState& state, bool history_changed, HeldWarnings* held) {
  // A warning written between two saves could hold the next one up for good (a log nobody
  // reads): every save comes first.
  HeldWarnings own;
  HeldWarnings& warnings = held ? *held : own;
  if (state.config_save_mutex.save_owed()) (void)save_preferences(state, &warnings);
  if (history_changed || state.history_save_mutex.save_owed()) (void)save_history(state, &warnings);
  if (state.lexicon && state.lexicon->save_mutex().save_owed())
    (void)lexicon::save_lexicon(*state.lexicon, &warnings);
  if (!held) own.log();
}

}  // namespace vl::state
