// Whole-file reads and crash-safe whole-file writes for the program's JSON files. Every
// system call here is retried when a signal interrupts it.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/held_warnings.hpp"

namespace vl {

// The stem of the temporaries of an atomic write: the extension (text after the last dot of
// the file name) becomes "json.tmp"; a name without one, or whose only dot leads, gets
// ".json.tmp" appended. config.json -> config.json.tmp, notes -> notes.json.tmp. Each save
// writes through this name plus a unique ".XXXXXX" suffix.
std::filesystem::path json_tmp_path(const std::filesystem::path& path);

// The most read_file reads when its caller names no bound.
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

// The most the kept copies of one file (history.json, say) may take on disk together. A real
// file is far smaller (a thousand dictations make about a megabyte, a large lexicon a few),
// and the largest a load reads (a lexicon of 256 MiB, history's first 64 MiB) still fits;
// beyond it a broken file found start after start would fill the disk.
inline constexpr std::uintmax_t kMaxKeptCopiesBytes = 256u << 20;

// What keep_broken_copy did.
enum class KeptCopy {
  copied,      // copied to the first free name
  moved,       // moved there whole and unread: no regular file, or the first copy and too large to copy
  already,     // a copy with the same bytes is kept already
  gone,        // nothing is at `path` (any more)
  over_bound,  // not kept: the copies there leave no room for it (the log says so)
  failed,      // not kept: a folder at `path`, or the copy or the move failed
};

// Keeps the unusable `path` before anything replaces it, in the first free of `backup`,
// "<stem>.1<ext>", "<stem>.2<ext>", ... (history.corrupt.bak.json, history.corrupt.bak.1.json,
// ...): never over a name that is taken (a copy, a folder, anything), so no copy ever replaces
// another. A regular file (or what the user's own link names, as read_stored_file reads it) is
// copied a block at a time with its holes left as holes, so a sparse file stays sparse. A copy
// with the same bytes already kept is enough. The copies together stay within `bound` bytes
// on disk: the oldest is always kept (a first copy too large for the bound is the file itself,
// moved aside); a later one that does not fit is not made, and the log says what was not kept.
// Anything else but a folder (a link, a FIFO, a device) is moved aside unread. Copies and moves
// land only in a folder that is this user's alone.
// `failure`, when given, gets why a copy failed, and whether it was `path` itself that could
// not be read (then only mending its rights lets a copy be made). The warnings it logs go to
// `held` instead, when given.
struct CopyFailure {
  std::string why;
  bool unreadable = false;
};
KeptCopy keep_broken_copy(const std::filesystem::path& path, const std::filesystem::path& backup,
                          std::uintmax_t bound = kMaxKeptCopiesBytes, CopyFailure* failure = nullptr,
                          HeldWarnings* held = nullptr);

// What the user is told of one file's saves. Installed once, before the first save, by
// whoever shows the program's status: `record` runs with the save lock held after every save
// (so two saves can never tell their outcomes in the other order), given the failure's text,
// or nullptr when the save succeeded, and answers whether what the user sees changed;
// `changed` then runs once the lock is released.
struct SaveReport {
  std::function<bool(const std::string* failure)> record;
  std::function<void()> changed;
};

// One per saved file, kept as a static or a member. Every save of the file goes through
// save(), which holds the lock from the copy of the data to the rename, so an older copy can
// never land after a newer one. It also remembers what the file is owed: a backup that the
// loader could not make (the file must not be replaced until that copy exists), and a save
// that failed (the change lives only in memory until a save succeeds).
class SaveMutex {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }
  // For the end of the process: waits for a save in progress, at most until `deadline`.
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) { return mutex_.try_lock_until(deadline); }

  // Where the outcome of each save goes; set before any save.
  void set_report(SaveReport report) { report_ = std::move(report); }

  // One save of the file: under the lock, makes the owed backup first (the save is refused
  // while it cannot be made), then runs `write`, which copies the data and writes it whole.
  // A save that fails or is refused leaves the file owed a save; one that succeeds settles
  // it. Either way the report hears of it. The warnings of the owed backup go to `held`
  // instead of the log, when given. Never call it while holding the lock.
  std::expected<void, std::string> save(const std::function<std::expected<void, std::string>()>& write,
                                        HeldWarnings* held = nullptr);
  // Whether the last save failed or was refused, so the file lacks a change still in memory.
  bool save_owed() const { return save_owed_.load(); }

  // Records that the unusable file `from` still has to be copied to `to` before any save.
  // Takes the lock itself: never call it while holding it.
  void owe_backup(std::filesystem::path from, std::filesystem::path to);
  // Call with the lock held: keeps the owed copy (keep_broken_copy) if it can, so a copy
  // that failed once (a full disk) is made at the next save. While it still fails, the file
  // must not be replaced: the error is the text for that refusal, in the user's words, naming
  // the file and why (a file the user cannot read says so, for the user to mend its rights).
  // A copy the bound leaves out owes nothing. The copy's warnings go to `held`, when given.
  std::expected<void, std::string> settle_backup(HeldWarnings* held = nullptr);
  // Whether a backup is still owed (takes the lock; for logs and tests).
  bool backup_owed();

 private:
  std::timed_mutex mutex_;
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> owed_;
  std::atomic<bool> save_owed_{false};
  SaveReport report_;
};

}  // namespace vl
