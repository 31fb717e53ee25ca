// Telling the user of the saves of config.json, history.json and lexicon.json that failed,
// and saving again what they left owed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vl::state {

class AppState;

// The banner of a failed or refused save of each file, followed by why and that the change is
// kept in memory. The next save of that file that succeeds takes it away.
inline constexpr std::string_view kConfigUnsavedBanner = "⚠️ 设置未能保存（config.json）：";
inline constexpr std::string_view kHistoryUnsavedBanner = "⚠️ 听写历史未能保存（history.json）：";
inline constexpr std::string_view kLexiconUnsavedBanner = "⚠️ 词库未能保存（lexicon.json）：";

// Whether `banner` tells of a save that failed: it stands until its file is saved or the
// user closes it, since any other text over it would hide that a change is only in memory.
bool is_unsaved_banner(std::string_view banner);

// Makes the saves of the three files report to the status banner: each save that fails or is
// refused sets its file's banner (under that file's save lock, so a later save always has the
// last word), the next that succeeds clears it; "state-changed" follows with no lock held.
// Call once, before the first load or save.
void report_saves(const std::shared_ptr<AppState>& state);

// For start-up, after the loads: the banner for the first file that could not be read whole
// and whose copy could not be kept (so no save may replace it yet), or "" when there is none.
std::string unreadable_file_banner(AppState& state);

// For the quit: saves once more every file whose last save failed or was refused, whatever the
// banner shows now; history.json also when `history_changed` (a record no save tried yet).
void save_owed_files(AppState& state, bool history_changed = false);

}  // namespace vl::state
