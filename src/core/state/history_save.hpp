// Writing history.json after a dictation, and telling the user while it cannot be written.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vl::state {

class AppState;

// The banner while history.json cannot be written, followed by why; the next save that
// succeeds takes it away.
inline constexpr std::string_view kHistoryUnsavedBanner = "⚠️ 听写历史未能保存：";

// Writes the current history to history.json (atomic replace). Any thread holding no state
// lock; the caller need not look at the result, the user is told: a failed save sets the
// banner (the records stay in memory and every later save writes them all, making the owed
// copy of a broken file first), the next one that succeeds clears it. Emits when the banner
// changed.
std::expected<void, std::string> save_history(AppState& state);

}  // namespace vl::state
