// Bulk fills of the lexicon from a pasted list and from a folder of notes. Both hand their
// terms to merge_lexicon_candidates and return the count of new entries with the banner text
// the command shows. They run to completion on the calling thread and report no errors: an
// unreadable source just yields fewer terms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/lexicon/lexicon_edits.hpp"
#include "core/lexicon/lexicon_store.hpp"

namespace vl::lexicon {

// The outcome of an import: new entries, and the status-banner text that announces them.
struct LexiconImportResult {
  std::size_t added = 0;
  std::string banner;
  bool saved = true;  // false when lexicon.json could not take the import: not to be announced as done
};

// What an import's banner adds when the lexicon was full: "" when nothing was left out.
std::string lexicon_full_note(const MergeReport& report);

// Cuts `raw_text` at line feeds, ",", "，", "、", ";" and "；", trims each piece and merges
// every piece of 2 or more characters, in input order, as a term of `category`.
LexiconImportResult bulk_import_lexicon_lines(LexiconStore& store, std::string_view raw_text,
                                              LexiconCategory category);

// Bounds of the folder walk.
struct FolderScanLimits {
  std::size_t max_files = 401;               // files read (the walk stops once more than 400 were)
  std::size_t max_matches = 120;             // per file and pattern
  std::uintmax_t max_file_bytes = 4u << 20;  // only this much of a huge file is read
};

// Occurrence counts of found terms, remembering the order in which terms were first seen so
// that ties are broken the same way on every run.
class TermCounts {
 public:
  void add(const std::string& term);
  std::uint64_t count(const std::string& term) const;
  // Terms counted at least `min_count` times, most frequent first (ties: first seen first),
  // at most `limit` of them.
  std::vector<std::string> top(std::uint64_t min_count, std::size_t limit) const;

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::pair<std::string, std::uint64_t>> counts_;
};

// Walks `folder` (links followed, each real folder entered once, names starting with "."
// skipped) and counts bold phrases, back-quoted identifiers and capitalised words of 2 to 18
// characters in .txt, .csv and .md files. `files_read` is shared by the whole walk.
void extract_folder_terms(const std::filesystem::path& folder, TermCounts& counts,
                          std::size_t& files_read, const FolderScanLimits& limits = {});

// Terms seen at least twice in the folder, the 120 most frequent, merged as "纪要/备忘".
LexiconImportResult import_lexicon_from_folder(LexiconStore& store,
                                               const std::filesystem::path& folder,
                                               const FolderScanLimits& limits = {});

}  // namespace vl::lexicon
