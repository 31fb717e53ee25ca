#include "core/lexicon/browser_import.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstring>
#include <memory>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "core/lexicon/lexicon_edits.hpp"
#include "common/text_util.hpp"

namespace vl::lexicon {
namespace fs = std::filesystem;

namespace {

constexpr std::u32string_view kTitleSeparators = U" -|—·•:：/()（）[]【】";

constexpr std::array<std::string_view, 21> kSiteNames = {
    "Google", "Search", "GitHub", "YouTube",   "bilibili", "哔哩哔哩",  "知乎",
    "百度",   "必应",   "Bing",   "Microsoft", "首页",     "登录",      "管理",
    "控制台", "文档",   "搜索",   "官网",      "Home",     "Dashboard", "Login"};

constexpr const char* kTitleQuery =
    "SELECT title FROM urls WHERE title IS NOT NULL AND visit_count >= 2 "
    "ORDER BY visit_count DESC, last_visit_time DESC LIMIT 500;";

// Removes the copy, and any journal SQLite may have left beside it, when the import leaves,
// whichever way it leaves.
class CopyRemover {
 public:
  explicit CopyRemover(fs::path path) : path_(std::move(path)) {}
  ~CopyRemover() {
    std::error_code ec;
    fs::remove(path_, ec);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(path_.string() + suffix, ec);
  }
  CopyRemover(const CopyRemover&) = delete;
  CopyRemover& operator=(const CopyRemover&) = delete;

 private:
  fs::path path_;
};

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

// The SQLite URI that opens `path` as an immutable file: read-only, without locks, and without
// the -wal and -shm files a WAL-mode database would otherwise get beside the copy.
std::string immutable_uri(const fs::path& path) {
  std::string uri = "file:";
  for (unsigned char c : path.string()) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c == 0x7F)
      uri += fmt::format("%{:02X}", c);
    else
      uri += static_cast<char>(c);
  }
  return uri + "?immutable=1";
}

std::string copy_name() {
  boost::uuids::random_generator generator;
  return "vl_hist_" + boost::uuids::to_string(generator()) + ".sqlite";
}

}  // namespace

std::optional<BrowserImportFolders> browser_import_folders(const platform::KnownFolders& known) {
  auto config = known.roaming_data();
  auto local = known.local_data();
  if (!config || !local) return std::nullopt;
  return BrowserImportFolders{*config, *local / "Vocalith"};
}

std::vector<fs::path> browser_history_paths(const fs::path& home) {
  return {home / "microsoft-edge" / "Default" / "History",
          home / "google-chrome" / "Default" / "History",
          home / "BraveSoftware" / "Brave-Browser" / "Default" / "History",
          home / "chromium" / "Default" / "History"};
}

std::vector<std::string> read_history_titles(const fs::path& database) {
  std::vector<std::string> titles;
  sqlite3* raw_db = nullptr;
  const int rc =
      sqlite3_open_v2(immutable_uri(database).c_str(), &raw_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  std::unique_ptr<sqlite3, DbClose> db(raw_db);  // closed also when the open failed
  if (rc != SQLITE_OK || !db) return titles;
  sqlite3_stmt* raw_stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), kTitleQuery, -1, &raw_stmt, nullptr) != SQLITE_OK || !raw_stmt)
    return titles;
  std::unique_ptr<sqlite3_stmt, StmtFinalize> stmt(raw_stmt);
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    if (!text) continue;
    std::string_view title(text, std::strlen(text));
    if (is_valid_utf8(title)) titles.emplace_back(title);
  }
  return titles;
}

std::vector<std::string> split_title_terms(std::string_view title) {
  std::vector<std::string> terms;
  const std::u32string text = decode_utf8(title);
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && kTitleSeparators.find(text[i]) == std::u32string_view::npos) continue;
    std::u32string_view piece =
        trim_white_space(std::u32string_view(text).substr(begin, i - begin));
    if (piece.size() >= 2 && piece.size() <= 18) terms.push_back(encode_utf8(piece));
    begin = i + 1;
  }
  return terms;
}

LexiconImportResult import_lexicon_from_browsers(LexiconStore& store,
                                                 const BrowserImportFolders& folders) {
  auto banner = [](std::size_t n) {
    return fmt::format("已从本机 Edge / Chrome 浏览历史只读提取 {} 个高频专有词", n);
  };
  std::optional<fs::path> source;
  for (const auto& candidate : browser_history_paths(folders.browser_config_home)) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(candidate, ec))) {
      source = candidate;
      break;
    }
  }
  if (!source) return {0, banner(0)};

  std::error_code ec;
  fs::create_directories(folders.copy_folder, ec);
  const fs::path copy = folders.copy_folder / copy_name();
  std::vector<std::string> titles;
  {
    CopyRemover remover(copy);  // also removes a half-made copy
    // A whole-file copy that a signal cannot cut short; the copy is the user's only (0600).
    if (!copy_aside(*source, copy)) {
      spdlog::info("import_lexicon_from_browsers: history not copied");
      return {0, banner(0)};
    }
    titles = read_history_titles(copy);
  }
  if (titles.empty()) return {0, banner(0)};

  TermCounts counts;
  for (const auto& title : titles)
    for (auto& term : split_title_terms(title))
      if (std::find(kSiteNames.begin(), kSiteNames.end(), term) == kSiteNames.end())
        counts.add(term);
  std::vector<LexiconCandidate> candidates;
  for (auto& term : counts.top(2, 60))
    candidates.push_back({std::move(term), {}, LexiconCategory::BrowserFrequent});
  const std::size_t added = merge_lexicon_candidates(store, candidates);
  return {added, banner(added)};
}

}  // namespace vl::lexicon
