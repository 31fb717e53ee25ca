// The personal lexicon: its entries, their six categories, the store the application state
// shares, and lexicon.json (read once at start-up, rewritten whole after every change).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.hpp"
#include "common/held_warnings.hpp"
#include "common/json.hpp"

namespace vl::lexicon {

// Kinds of term, in their fixed order; each travels as its Chinese label.
enum class LexiconCategory {
  Person,             // "人名/称呼"
  ProjectTech,        // "项目/技术"
  Business,           // "标的/商业"
  Memo,               // "纪要/备忘"
  BrowserFrequent,    // "浏览高频"
  LearnedCorrection,  // "纠错自学习"
};

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// One lexicon term. Field order is the key order of lexicon.json.
struct LexiconEntry {
  std::string id;                    // lower-case hyphenated UUID v4, never changed
  std::string term;                  // trimmed, never empty once stored
  std::vector<std::string> aliases;  // other spellings and typical misrecognitions
  std::string phonetic_key;          // phonetic_key(term)
  LexiconCategory category = LexiconCategory::ProjectTech;
  std::int32_t weight = 5;
  std::int32_t hit_count = 0;
  TimePoint created_at{};

  bool operator==(const LexiconEntry&) const = default;
};

// The lower-cased and fuzzy forms of an entry's term and aliases, which the relevance
// selection compares with every transcript. The store keeps them beside its entries.
struct EntryKeys {
  std::string id;                        // of the entry they were made from
  std::uint64_t fingerprint = 0;         // of its term and aliases
  std::string term_lower;                // unicode_lower(term)
  std::string term_fuzzy;                // fuzzy_phonetic_key(term)
  std::vector<std::string> alias_lower;  // per alias, in order ("" for an empty alias)
  std::vector<std::string> alias_fuzzy;  // per alias, fuzzy_phonetic_key of the alias as written
};

// The derived keys of one entry (pure).
EntryKeys entry_keys(const LexiconEntry& entry);
// Whether `keys` were made from this entry's current term and aliases (the id is not compared).
bool keys_match(const EntryKeys& keys, const LexiconEntry& entry);

// The label of a category, byte for byte as the page and lexicon.json carry it.
std::string_view category_label(LexiconCategory category);
// The category of an exact label; otherwise the error text naming the rejected label and
// listing the six accepted ones.
std::expected<LexiconCategory, std::string> category_from_label(std::string_view label);

// "createdAt" text: RFC 3339 in UTC, fraction of 3/6/9 digits only when non-zero, then "Z".
std::string format_created_at(TimePoint at);
// Any RFC 3339 date-time with any offset, converted to UTC; nullopt when it is not one.
std::optional<TimePoint> parse_created_at(std::string_view text);

// The entry as a JSON object with the eight keys in file order (also what the snapshot embeds).
Json lexicon_entry_to_json(const LexiconEntry& entry);
// All entries as one JSON array, in list order.
Json lexicon_entries_to_json(const std::vector<LexiconEntry>& entries);
// The full text of lexicon.json for these entries: two-space pretty print, "[]" when empty,
// no trailing newline. Never throws.
std::string serialize_lexicon(const std::vector<LexiconEntry>& entries);
// The same compactly, byte for byte json_dump(lexicon_entries_to_json(entries)): the
// snapshot's "lexicon" member.
std::string lexicon_entries_text(const std::vector<LexiconEntry>& entries);

// One entry's compact JSON object, as it stands in lexicon_entries_text.
std::string lexicon_entry_text(const LexiconEntry& entry);

// Texts shared between revisions: an element that did not change is the very same text.
using SharedText = std::shared_ptr<const std::string>;
using SharedTexts = std::vector<SharedText>;

// The entries' JSON (compact, invalid UTF-8 replaced) as of one revision of the list: each
// entry's object, in list order. An entry that did not change since the previous revision
// keeps the very text it had, so a reader can tell what changed by identity alone and send
// a page only that; joined with commas inside brackets they are lexicon_entries_text.
struct LexiconJson {
  std::uint64_t revision = 0;
  std::shared_ptr<const SharedTexts> elements;  // never null once made
};

// The lexicon as the application state holds it: the file path (fixed) and the ordered entry
// list behind a reader-writer lock. Shared by std::shared_ptr; any thread may call.
class LexiconStore {
 public:
  explicit LexiconStore(std::filesystem::path path) : path_(std::move(path)) {}
  LexiconStore(const LexiconStore&) = delete;
  LexiconStore& operator=(const LexiconStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A copy of the entries, taken under the read lock.
  std::vector<LexiconEntry> entries() const {
    std::shared_lock lock(mutex_);
    return entries_;
  }
  // Runs `f(const std::vector<LexiconEntry>&)` under the read lock; never save or emit in `f`.
  template <class F>
  decltype(auto) with_read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const std::vector<LexiconEntry>&>(entries_));
  }
  // Runs `f(const std::vector<LexiconEntry>&, const std::vector<EntryKeys>&)` under the read
  // lock: the entries and their derived keys, index for index.
  template <class F>
  decltype(auto) with_read_keys(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const std::vector<LexiconEntry>&>(entries_),
                              static_cast<const std::vector<EntryKeys>&>(keys_));
  }
  // Runs `f(std::vector<LexiconEntry>&)` under the write lock, then brings the derived keys up
  // to date and advances the revision before the lock is released; save after it returns.
  template <class F>
  decltype(auto) with_write(F&& f) {
    std::unique_lock lock(mutex_);
    struct Refresh {
      LexiconStore* store;
      ~Refresh() {
        store->refresh_keys();
        store->revision_.fetch_add(1);
      }
    } refresh{this};
    return std::forward<F>(f)(entries_);
  }
  // Replaces the whole list under the write lock.
  void replace_entries(std::vector<LexiconEntry> entries) {
    std::unique_lock lock(mutex_);
    entries_ = std::move(entries);
    refresh_keys();
    revision_.fetch_add(1);
  }
  // Advances with every write (also one that changed nothing), so a page that holds the
  // entries of one revision knows it need not be sent them again. Starts at 0 (no entries).
  std::uint64_t revision() const { return revision_.load(); }
  // The entries' JSON, made once per revision and shared by every snapshot until the next
  // write, so an unchanged lexicon is neither copied nor serialised again; after a write only
  // the entries that changed are written again.
  LexiconJson json() const;
  // Held by save_lexicon from the copy of the entries to the rename, so saves never interleave;
  // it also knows whether the last save failed.
  SaveMutex& save_mutex() const { return save_mutex_; }

 private:
  // Rebuilds keys_ for entries_ (write lock held), reusing the keys of unchanged entries.
  void refresh_keys();

  std::filesystem::path path_;
  mutable std::shared_mutex mutex_;
  std::vector<LexiconEntry> entries_;
  std::vector<EntryKeys> keys_;  // keys_[i] belongs to entries_[i]
  std::atomic<std::uint64_t> revision_{0};  // changed only under the write lock
  mutable std::mutex json_mutex_;           // taken before mutex_, never after
  mutable LexiconJson json_;
  mutable std::vector<std::uint64_t> json_prints_;  // json_prints_[i]: the content of the entry json_ wrote at i
  mutable SaveMutex save_mutex_;
};

using LexiconStorePtr = std::shared_ptr<LexiconStore>;

// The name a damaged or partly unreadable lexicon.json is preserved under, beside it
// (keep_broken_copy: the first free of it and its numbered names).
inline constexpr std::string_view kLexiconBackupName = "lexicon.corrupt.bak.json";

// What load_lexicon did, for logs and tests.
enum class LexiconLoadOutcome {
  Loaded,              // every element read
  LoadedSomeSkipped,   // some elements skipped; the original text was kept in the backup
  DefaultsSaved,       // no file, or an empty one: defaults written at once
  DefaultsUnreadable,  // file could not be read as UTF-8 text: copied aside, defaults in memory
  DefaultsCorrupt,     // not a JSON array, or no usable element: text kept in the backup,
                       // defaults in memory
};

// The largest lexicon.json the start-up reads. A lexicon at kMaxLexiconEntries of ordinary
// entries (a short term, an alias) is about 55 MB; this leaves about 1.3 KB for each entry.
inline constexpr std::size_t kMaxLexiconFileBytes = 256u << 20;

// Fills the store from its file (start-up thread, before the store is shared), read with
// read_stored_file within kMaxLexiconFileBytes: a file that is refused there (a link or file
// another account could change, no regular file, too large) counts as unreadable. Never fails:
// whatever cannot be used falls back to the defaults, and no user text is ever lost (the
// unusable original is kept in kLexiconBackupName; a bare "[]" never replaces a backup).
// Entries come in within the bounds the edits keep: a term past them skips its entry, an id
// past them is replaced by a fresh one, aliases past them are cut, an oversized phonetic key
// is made again from the term, and entries past kMaxLexiconEntries are left out (the
// original kept in the backup whenever something was left out or cut).
// `now` stands in for a missing "createdAt".
LexiconLoadOutcome load_lexicon(LexiconStore& store);
LexiconLoadOutcome load_lexicon(LexiconStore& store, TimePoint now);

// Writes the current entries to the store's file (atomic replace, through the store's save
// mutex). Any thread; never called with the store's lock held. Returns the write's error,
// which callers may ignore: the save mutex reports it, and the file stays owed a save. The
// save's warnings go to `held` instead of the log, when given.
std::expected<void, std::string> save_lexicon(const LexiconStore& store, HeldWarnings* held = nullptr);

// Every alias travels in each snapshot and each relevance pass, so one entry keeps at most
// this many, of at most this many bytes in all: far beyond what anyone collects for one term.
// The page's alias lists are refused past the same bounds.
inline constexpr std::size_t kMaxEntryAliases = 64;
inline constexpr std::size_t kMaxEntryAliasBytes = 4096;
// A term, an id and a phonetic key are each at most this long, as the page's texts are.
inline constexpr std::size_t kMaxEntryTextBytes = 4096;
// The ids this program makes are 36 bytes; one read from the file may be somewhat longer.
inline constexpr std::size_t kMaxEntryIdBytes = 64;
// The lexicon's size: every entry is ranked at each dictation and travels to the panel, so
// imports stop adding here, far above any personal vocabulary.
inline constexpr std::size_t kMaxLexiconEntries = 200'000;

// `aliases` cut after the last one that keeps the list within the entry's bounds; the
// earlier ones, which the user has had longest, stay.
std::vector<std::string> bounded_aliases(std::vector<std::string> aliases);

// A new entry: trimmed term, trimmed non-empty aliases in order (within the entry's bounds), the given key unchanged,
// hit count 0, a fresh UUID v4 and the current UTC time. Validates nothing else.
LexiconEntry new_lexicon_entry(std::string_view term, const std::vector<std::string>& aliases,
                               std::string phonetic_key, LexiconCategory category,
                               std::int32_t weight);

// The two entries a new or unusable lexicon starts with (fresh ids and times on each call).
std::vector<LexiconEntry> default_lexicon_entries();

}  // namespace vl::lexicon
