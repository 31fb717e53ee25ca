// config.json and history.json: the start-up reads (with the preference migrations that
// bring older files up to date) and the whole-file saves. Saves copy the record under the
// state lock, then write with no state lock held, under one save mutex per file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "common/fs.hpp"
#include "common/held_warnings.hpp"
#include "common/json.hpp"
#include "core/state/preferences.hpp"

namespace vl::state {

class AppState;

// Brings a record read from config.json up to date. `parsed` is the file's JSON value,
// consulted for which members the file really holds. Pure.
void apply_startup_migrations(LLMConfig& config, const Json& parsed);

// The largest config.json the start-up reads. The record the program writes stays under
// 4 MiB with every text and providerModels at their bounds; a larger file is no record of ours.
inline constexpr std::size_t kMaxConfigFileBytes = 8u << 20;

// Reads config.json (read_stored_file, at most kMaxConfigFileBytes). Missing:
// default_preferences() unmigrated. Unreadable (a link or file another account could change,
// no regular file, too large), not UTF-8 or not JSON: kept under `backup` (keep_broken_copy: a
// numbered copy, or moved there), then default_preferences() unmigrated. JSON that is not a valid
// record: kept under `backup`, defaults, then migrated against the parsed value. Texts longer
// than kMaxPreferenceTextBytes take their defaults and the rest of the file is kept (the
// original is kept under `backup`). When that copy fails, `guard` (if given) is told,
// so no save replaces config.json before the copy exists. Never fails, never writes config.json.
LLMConfig load_preferences(const std::filesystem::path& path, const std::filesystem::path& backup,
                           SaveMutex* guard = nullptr);

// Writes the current preferences to config.json (atomic replace). Any thread; the caller
// must hold no state lock. Fails without writing while the loader's backup of an unusable
// config.json is still owed. Callers may ignore the result: memory stays the truth, the
// banner tells of the failure (report_saves), and the next save or the quit writes it again.
// The save's warnings go to `held` instead of the log, when given.
std::expected<void, std::string> save_preferences(AppState& state, HeldWarnings* held = nullptr);

}  // namespace vl::state
