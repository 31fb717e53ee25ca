// Writing history.json after a dictation.
#pragma once

#include <expected>
#include <string>

#include "common/held_warnings.hpp"
#include "core/state/file_saves.hpp"

namespace vl::state {

class AppState;

// Writes the current history to history.json (atomic replace). Any thread holding no state
// lock; the caller need not look at the result, the user is told (report_saves): a failed
// save sets the banner (the records stay in memory and every later save writes them all,
// making the owed copy of a broken file first), the next one that succeeds clears it. The
// save's warnings go to `held` instead of the log, when given.
std::expected<void, std::string> save_history(AppState& state, HeldWarnings* held = nullptr);

}  // namespace vl::state
