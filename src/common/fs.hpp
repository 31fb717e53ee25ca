// Whole-file reads and crash-safe whole-file writes for the program's JSON files. Every
// system call here is retried when a signal interrupts it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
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

// The most read_file and copy_aside read when their caller names no bound.
inline constexpr std::size_t kMaxReadFileBytes = 64u << 20;
// The failure text of a read of something other than a regular file (a FIFO, a device, ...).
inline constexpr std::string_view kNotRegularFileText = "不是普通文件";

// Reads a whole regular file of at most `max_bytes`. Never waits for a writer and never opens
// anything but a regular file or a folder, so a FIFO or a device cannot hang or flood the
// caller. Fails with the system's error text when it is missing, a folder or unreadable,
// kNotRegularFileText for another kind of entry, "文件超过 N MB 的上限" past the bound (also
// when it grows past it during the read).
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes = kMaxReadFileBytes);

// What a read does with a file past its bound.
enum class PastBound {
  fail,        // the read fails
  keep_start,  // the read gives the file's first bytes, up to the bound
};

// Reads one of the program's own files (settings, history, lexicon) from a folder the caller
// found to be this user's alone (owner_only_folder), with read_file's rules and bound. On top
// of them: a link is followed only when owner_only_file accepts it (the link this user's or
// root's, the file it names and that file's folders nobody else's to change), anything else
// is opened without following a link, and the file opened must itself pass
// owner_only_descriptor. Fails with the text of the check that refused it.
std::expected<std::string, std::string> read_stored_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                         PastBound past = PastBound::fail);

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

// write_file_atomic for a text made piece by piece, never whole in memory: `produce` hands
// each piece, in order, to the writer it is given, which answers false once a write failed
// (produce then stops and answers false too).
using PieceWriter = std::function<bool(std::string_view piece)>;
std::expected<void, std::string> write_file_atomic_pieces(const std::filesystem::path& path,
                                                          const std::function<bool(const PieceWriter&)>& produce);

// The largest file copy_aside copies when its caller names no bound.
inline constexpr std::size_t kMaxCopyAsideBytes = 1u << 30;

// Copies `path` to `backup` (replacing it atomically, as write_file_atomic does) so a file
// that is about to be replaced can be recovered. A regular file of at most `max_copy_bytes`
// is copied a block at a time (without following a link); anything else but a folder (a
// link, a FIFO, a device, a larger file) is renamed to `backup` instead, unread, when that
// folder is this user's alone. Returns whether `backup` now holds it; false when the source
// is missing, a folder or unreadable, or the copy or the rename failed.
bool copy_aside(const std::filesystem::path& path, const std::filesystem::path& backup,
                std::size_t max_copy_bytes = kMaxCopyAsideBytes);

// Before a new copy goes to `backup`: an earlier copy there that differs from `path` is moved
// to the first free "<stem>.N<ext>" beside it (N = 1, 2, ...; history.corrupt.bak.json ->
// history.corrupt.bak.1.json), so that no copy is ever replaced by another. True when
// `backup` is free for the new copy (nothing there, the same bytes, or moved away); false
// when a copy there could not be moved. Anything there but a regular file is left alone.
bool keep_earlier_copy(const std::filesystem::path& path, const std::filesystem::path& backup);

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
