// Fills the lexicon with words that recur in the titles of often-visited pages, read from a
// private copy of a Chromium-family browser's History database (the browser's own file is
// never opened). Runs to completion on the calling thread; reports no errors.
#pragma once

#include <cstddef>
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

// The desktop's folders: profiles under the roaming (config) folder, the copy under the
// local data folder's "Vocalith"; nullopt when the system cannot report either folder.
std::optional<BrowserImportFolders> browser_import_folders(const platform::KnownFolders& known);

// The History files tried, in order: Edge, Chrome, Brave, Chromium (default profiles).
std::vector<std::filesystem::path> browser_history_paths(
    const std::filesystem::path& browser_config_home);

// Titles of pages visited at least twice, most visited first (at most 500), read read-only
// from `database`; empty when it cannot be opened or queried. NULL and non-UTF-8 titles skipped.
std::vector<std::string> read_history_titles(const std::filesystem::path& database);

// The pieces of a title between " -|—·•:：/()（）[]【】", trimmed, of 2 to 18 characters.
std::vector<std::string> split_title_terms(std::string_view title);

// Copies the first History file that exists, reads its titles, deletes the copy (on every
// path), and merges the 60 most frequent terms seen at least twice (site names left out) as
// "浏览高频". A missing history, a failed copy or no titles give 0 and leave the lexicon alone.
LexiconImportResult import_lexicon_from_browsers(LexiconStore& store,
                                                 const BrowserImportFolders& folders);

}  // namespace vl::lexicon
