// Whole-file reads and crash-safe whole-file writes for the program's JSON files.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace vl {

// The temporary sibling of an atomic JSON write: the extension (text after the last dot of
// the file name) becomes "json.tmp"; a name without one, or whose only dot leads, gets
// ".json.tmp" appended. config.json -> config.json.tmp, notes -> notes.json.tmp.
std::filesystem::path json_tmp_path(const std::filesystem::path& path);

// Reads a whole file. Fails with the system's error text when it is missing or unreadable.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` so that readers only ever see the old or the new content:
// writes json_tmp_path(path), flushes and fsyncs it, then renames it over the target.
// Only when the temporary file cannot be created is the target written directly.
// A partially written temporary file is removed; the target is then left untouched.
// Returns the error text of the step that failed.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes);

// Copies `path` to `backup` (overwriting it) so a file that is about to be replaced can be
// recovered. Fails silently when the source is missing; returns whether a copy was made.
bool copy_aside(const std::filesystem::path& path, const std::filesystem::path& backup);

// One mutex per saved file: held from the copy of the data to the rename, so an older copy
// can never land after a newer one. Keep one per file as a static or a member.
using SaveMutex = std::mutex;

}  // namespace vl
