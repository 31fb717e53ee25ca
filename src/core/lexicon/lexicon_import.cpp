/*
 * Turns a pasted list or a folder of notes into candidates for merge_lexicon_candidates, whose
 * report completes the banner. The list becomes candidates directly, one per piece. For a folder,
 * walk recurses through the tree, read_note loads each note, scan_note collects pattern matches,
 * and TermCounts tallies them until top picks the ones to merge. The tally, the file count and the
 * set of entered folders are passed by reference through the whole recursion, so the file limit
 * holds for the tree and not per folder.
 */
#include "core/lexicon/lexicon_import.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "common/json.hpp"
#include "core/lexicon/lexicon_edits.hpp"
#include "core/lexicon/pcre_pattern.hpp"
#include "common/text_util.hpp"

namespace vl::lexicon {
namespace fs = std::filesystem;

namespace {

bool is_item_separator(char32_t c) {
  return c == U'\n' || c == U',' || c == U'，' || c == U'、' || c == U';' || c == U'；';
}

// Bold phrase, back-quoted identifier, capitalised word; compiled once, shared read-only.
const std::vector<PcrePattern>& folder_patterns() {
  static const std::vector<PcrePattern> patterns = [] {
    // Each has one capture group: the term without its markers. The patterns run separately over
    // the text, so a single bold "React" counts twice, as a bold phrase and as a capitalised word.
    std::vector<PcrePattern> p;
    p.emplace_back(R"(\*\*([^*]{2,16})\*\*)");
    p.emplace_back(R"(`([A-Za-z0-9_\-\.]{2,20})`)");
    p.emplace_back(R"(\b([A-Z][A-Za-z0-9]{2,15})\b)");
    return p;
  }();
  return patterns;
}

bool is_note_file(const fs::path& path) {
  const std::string name = path.filename().string();
  // The last dot decides: "plan.v2.MD" is a note, while ".md" and a name without a dot are not.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = ascii_lower(std::string_view(name).substr(dot + 1));
  return ext == "txt" || ext == "csv" || ext == "md";
}

// At most `max_bytes` of the file; a character cut at the end is dropped so that a
// truncated note still reads as UTF-8.
std::optional<std::string> read_note(const fs::path& path, std::uintmax_t max_bytes) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(std::min(size, max_bytes)), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file that shrank since file_size ends the read early, which sets eof and fail but not bad;
  // gcount then gives the real length.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (size > max_bytes) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Steps back over at most three continuation bytes to the last lead byte. A text ending in E4
    // B8 finds E4, which needs 3 bytes and has 2, so both are dropped.
    std::size_t lead = text.size();
    while (lead > 0 && text.size() - lead < 3 && (byte(lead - 1) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      const unsigned char b = byte(lead - 1);
      const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (text.size() - (lead - 1) < need) text.resize(lead - 1);
    }
  }
  // One invalid sequence anywhere rejects the whole note.
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

void scan_note(const std::string& text, TermCounts& counts, const FolderScanLimits& limits) {
  std::vector<std::string> found;
  for (const auto& pattern : folder_patterns()) {
    pattern.for_each_match(text, limits.max_matches, [&](std::string_view group) {
      std::string_view term = trim_white_space(group);
      // Stricter than the back-quote pattern, which lets 20 characters through: identifiers of 19
      // or 20 are dropped here.
      const std::size_t length = char_count(term);
      if (length >= 2 && length <= 18) found.emplace_back(term);
    });
  }
  for (const auto& term : found) counts.add(term);
}

using FolderId = std::pair<dev_t, ino_t>;

void walk(const fs::path& folder, TermCounts& counts, std::size_t& files_read,
          const FolderScanLimits& limits, std::set<FolderId>& entered) {
  if (files_read >= limits.max_files) return;
  // Links are followed, so a link back to an ancestor would walk forever: enter each real
  // folder once.
  struct stat st {};
  // Inode numbers are unique only within a device, hence the pair. A folder that stat cannot
  // examine is skipped silently.
  if (::stat(folder.c_str(), &st) != 0 || !entered.insert({st.st_dev, st.st_ino}).second) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    if (files_read >= limits.max_files) return;
    const fs::path& path = entry.path();
    if (path.filename().string().starts_with('.')) continue;
    std::error_code type_ec;
    if (fs::is_directory(path, type_ec)) {
      walk(path, counts, files_read, limits, entered);
      continue;
    }
    // Testing the type before opening keeps out pipes and devices, where an open or a read could
    // block.
    if (!fs::is_regular_file(path, type_ec) || !is_note_file(path)) continue;
    ++files_read;  // an unreadable file counts too
    if (auto text = read_note(path, limits.max_file_bytes)) scan_note(*text, counts, limits);
  }
}

}  // namespace

std::string lexicon_full_note(const MergeReport& report) {
  if (report.left_out == 0) return {};
  return fmt::format("（词库已满 {} 条，另有 {} 个新词未导入，请先删除不用的词条）", kMaxLexiconEntries,
                     report.left_out);
}

void TermCounts::add(const std::string& term) {
  // counts_.size() is the position a new term is about to get. counts_ is only ever appended to,
  // so the positions held in index_ stay right.
  auto [it, inserted] = index_.try_emplace(term, counts_.size());
  if (inserted) counts_.emplace_back(term, 0);
  auto& count = counts_[it->second].second;
  if (count != UINT64_MAX) ++count;
}

std::uint64_t TermCounts::count(const std::string& term) const {
  auto it = index_.find(term);
  return it == index_.end() ? 0 : counts_[it->second].second;
}

std::vector<std::string> TermCounts::top(std::uint64_t min_count, std::size_t limit) const {
  std::vector<std::pair<std::string, std::uint64_t>> kept;
  for (const auto& c : counts_)
    if (c.second >= min_count) kept.push_back(c);
  // `kept` starts in first-seen order, which the stable sort preserves among ties. Counts A 2, B
  // 5, C 2, D 1 with min_count 2 and limit 2 give B, A.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (kept.size() > limit) kept.resize(limit);
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.first));
  return out;
}

LexiconImportResult bulk_import_lexicon_lines(LexiconStore& store, std::string_view raw_text,
                                              LexiconCategory category) {
  std::vector<LexiconCandidate> candidates;
  const std::u32string text = decode_utf8(raw_text);
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The extra pass at i == text.size() closes the last piece. "React，Vue;C" gives "React" and
    // "Vue"; "C" is too short.
    if (i < text.size() && !is_item_separator(text[i])) continue;
    std::u32string_view piece =
        trim_white_space(std::u32string_view(text).substr(begin, i - begin));
    if (piece.size() >= 2) candidates.push_back({encode_utf8(piece), {}, category});
    begin = i + 1;
  }
  MergeReport report;
  const std::size_t added = merge_lexicon_candidates(store, candidates, &report);
  return {added, fmt::format("直接批量导入 {} 个词条", added) + lexicon_full_note(report), report.saved};
}

void extract_folder_terms(const fs::path& folder, TermCounts& counts, std::size_t& files_read,
                          const FolderScanLimits& limits) {
  std::set<FolderId> entered;
  walk(folder, counts, files_read, limits, entered);
}

LexiconImportResult import_lexicon_from_folder(LexiconStore& store, const fs::path& folder,
                                               const FolderScanLimits& limits) {
  TermCounts counts;
  std::size_t files_read = 0;
  extract_folder_terms(folder, counts, files_read, limits);
  std::vector<LexiconCandidate> candidates;
  // Counting is case-sensitive but the merge is not: with room left, new terms "React" and "react"
  // that both get this far become one entry of weight 3.
  for (auto& term : counts.top(2, 120))
    candidates.push_back({std::move(term), {}, LexiconCategory::Memo});
  MergeReport report;
  const std::size_t added = merge_lexicon_candidates(store, candidates, &report);
  return {added, fmt::format("扫描文件夹完成：新增 {} 个高频词条", added) + lexicon_full_note(report),
          report.saved};
}

}  // namespace vl::lexicon
