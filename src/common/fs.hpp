// Whole-file reads and crash-safe whole-file writes for the program's JSON files. Every
// system call here is retried when a signal interrupts it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vl {

// The stem of the temporaries of an atomic write: the extension (text after the last dot of
// the file name) becomes "json.tmp"; a name without one, or whose only dot leads, gets
// ".json.tmp" appended. config.json -> config.json.tmp, notes -> notes.json.tmp. Each save
// writes through this name plus a unique ".XXXXXX" suffix.
std::filesystem::path json_tmp_path(const std::filesystem::path& path);

// Reads a whole file. Fails with the system's error text when it is missing, a folder or
// unreadable.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` so that readers only ever see the old or the new content:
// writes a temporary file of its own in the same folder (json_tmp_path(path) + ".XXXXXX",
// created exclusively with mode 0600, so nothing planted at a name is followed or reused),
// flushes and fsyncs it, then renames it over the target. The target itself is never
// written in place: when no temporary can be made the write fails and the target keeps its
// content. A temporary is never left behind by a failed save, and those a killed save (or
// an earlier version's fixed name) left are removed by the next save of the same file.
// Refused, touching nothing, when another account could change the folder
// (owner_only_folder): it could swap the file for its own. Returns the error text of the
// step that failed. Callers of one file hold its SaveMutex; saves that do not still each
// write a whole file.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes);

// Copies `path` to `backup` (replacing it atomically) so a file that is about to be replaced
// can be recovered. Returns whether a complete copy now exists; false when the source is
// missing or unreadable or the copy could not be written.
bool copy_aside(const std::filesystem::path& path, const std::filesystem::path& backup);

// One per saved file, kept as a static or a member. Lock it from the copy of the data to the
// rename, so an older copy can never land after a newer one. It also remembers a backup that
// the loader could not make: the file must not be replaced until that copy exists.
class SaveMutex {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }
  // For the end of the process: waits for a save in progress, at most until `deadline`.
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) { return mutex_.try_lock_until(deadline); }

  // Records that the unusable file `from` still has to be copied to `to` before any save.
  // Takes the lock itself: never call it while holding it.
  void owe_backup(std::filesystem::path from, std::filesystem::path to);
  // Call with the lock held, before writing: makes an owed backup if it can. False while
  // the copy still cannot be made, and the save must then not go ahead.
  bool settle_backup();
  // Whether a backup is still owed (takes the lock; for logs and tests).
  bool backup_owed();

 private:
  std::timed_mutex mutex_;
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> owed_;
};

// The error text of a save refused because the owed backup of `path` could not be made.
std::string backup_owed_error(const std::filesystem::path& path);

}  // namespace vl
