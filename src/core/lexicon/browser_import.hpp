// Fills the lexicon with words that recur in the titles of often-visited pages, read from a
// private copy of a Chromium-family browser's History database (the browser's own database
// is never opened by SQLite). Runs to completion on the calling thread, which is never the
// event loop: the copy and the query take seconds on a large history. Reports no errors.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lexicon/lexicon_import.hpp"
#include "core/lexicon/lexicon_store.hpp"
#include "platform/known_folders.hpp"

namespace vl::lexicon {

struct BrowserImportFolders {
  // Where the browsers keep their profiles ($XDG_CONFIG_HOME, else ~/.config).
  std::filesystem::path browser_config_home;
  // Where the temporary copy is made: the program's folder in the user's local data, so the
  // copy of someone's browsing history is never in a shared temporary folder.
  std::filesystem::path copy_folder;
};

// What one import may cost. The History file is the user's own, but anything can sit at its
// path (a pipe, a device, a database built to never finish its query).
struct BrowserImportLimits {
  // The largest History file copied; a heavy user's runs to a few hundred megabytes.
  std::uint64_t max_history_bytes = std::uint64_t{1} << 30;
  // How long the query on the copy may run; a real one takes well under a second.
  std::chrono::milliseconds query_time{10000};
};

// The desktop's folders: profiles under the roaming (config) folder, the copy under the
// local data folder's "Vocalith"; nullopt when the system cannot report either folder.
std::optional<BrowserImportFolders> browser_import_folders(const platform::KnownFolders& known);

// The History files tried, in order: Edge, Chrome, Brave (default profiles).
std::vector<std::filesystem::path> browser_history_paths(
    const std::filesystem::path& browser_config_home);

// Copies `source` to `copy` (created new, the user's only) when `source` is a regular file
// (not a link, pipe or device) of at most `max_bytes`; never waits on the source. False, with
// any half-made copy left for the caller to remove, when it is not or the copy fails.
bool copy_history_file(const std::filesystem::path& source, const std::filesystem::path& copy,
                       std::uint64_t max_bytes);

// Titles of pages visited at least twice, most visited first (at most 500), read read-only
// from `database`; empty when it cannot be opened, or the query fails or runs past
// `query_time`. NULL, non-UTF-8 and overlong titles skipped.
std::vector<std::string> read_history_titles(const std::filesystem::path& database,
                                             std::chrono::milliseconds query_time = BrowserImportLimits{}.query_time);

// The pieces of a title between " -|—·•:：/()（）[]【】", trimmed, of 2 to 18 characters.
std::vector<std::string> split_title_terms(std::string_view title);

// Copies the first History file that exists, reads its titles, deletes the copy (on every
// path), and merges the 60 most frequent terms seen at least twice (site names left out) as
// "浏览高频". A missing history, one past `limits`, a failed copy or no titles give 0 and
// leave the lexicon alone.
LexiconImportResult import_lexicon_from_browsers(LexiconStore& store, const BrowserImportFolders& folders,
                                                 const BrowserImportLimits& limits = {});

}  // namespace vl::lexicon
