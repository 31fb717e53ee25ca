// Telling the user of the saves of config.json, history.json and lexicon.json that failed,
// and saving again what they left owed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/held_warnings.hpp"

namespace vl::state {

class AppState;

// The banner of a failed or refused save of each file, followed by why and that the change is
// kept in memory. The next save of that file that succeeds takes it away.
inline constexpr std::string_view kConfigUnsavedBanner = "⚠️ 设置未能保存（config.json）：";
inline constexpr std::string_view kHistoryUnsavedBanner = "⚠️ 听写历史未能保存（history.json）：";
inline constexpr std::string_view kLexiconUnsavedBanner = "⚠️ 词库未能保存（lexicon.json）：";

// Makes the saves of the three files report to the status banner: each save that fails or is
// refused sets its file's banner (under that file's save lock, so a later save always has the
// last word); the next that succeeds takes that banner away, or shows instead the banner of
// another file still owed a save; "state-changed" follows with no lock held. Other banners
// replace these like any other: the file stays owed its save whatever the banner shows.
// Call once, before the first load or save.
void report_saves(const std::shared_ptr<AppState>& state);

// For a change whose own save may have failed (an import, a learned correction): shows
// `banner` when the change reached its file; otherwise the failed save's banner, which that
// save put up, stands, and only the snapshot goes out, so the pages still see the change.
// Any thread holding no state lock.
void announce_saved_change(AppState& state, bool saved, std::string banner);

// For start-up, after the loads: the banner for the first file that could not be read whole
// and whose copy could not be kept (so no save may replace it yet), or "" when there is none.
std::string unreadable_file_banner(AppState& state);

// For the quit: saves once more every file whose last save failed or was refused, whatever the
// banner shows now; history.json also when `history_changed` (a record no save tried yet).
// No save's warning is logged before the last save: they are added to `held` when given (for
// a caller that logs them later), otherwise logged once the saves are done.
void save_owed_files(AppState& state, bool history_changed = false, HeldWarnings* held = nullptr);

}  // namespace vl::state
