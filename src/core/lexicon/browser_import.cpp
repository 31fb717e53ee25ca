#include "core/lexicon/browser_import.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstring>
#include <memory>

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

// No real page title comes near this; a database whose values do makes the query fail
// instead of filling memory.
constexpr int kMaxValueBytes = 64 * 1024;
// Virtual-machine steps between two looks at the clock while the query runs.
constexpr int kProgressSteps = 1000;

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

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Runs a system call again for as long as a signal interrupts it.
template <class Call>
auto retry(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = retry([&] { return ::write(fd, data, size); });
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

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
          home / "BraveSoftware" / "Brave-Browser" / "Default" / "History"};
}

bool copy_history_file(const fs::path& source, const fs::path& copy, std::uint64_t max_bytes) {
  // Never waiting: a pipe at that path, or at the end of a link from it, would block the open
  // itself. A link is followed (some users keep a profile elsewhere); what it leads to must
  // still be a plain file within the bound, so a link to a pipe or a device reads nothing.
  Fd in(retry([&] { return ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  if (in.get() < 0) return false;
  struct stat info {};
  if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    spdlog::info("import_lexicon_from_browsers: history of {} bytes is past the bound", info.st_size);
    return false;
  }
  Fd out(retry([&] { return ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }));
  if (out.get() < 0) return false;
  // The file may grow while it is read (the browser writes to it): the bound holds anyway.
  std::uint64_t copied = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = retry([&] { return ::read(in.get(), buffer.data(), buffer.size()); });
    if (n < 0) return false;
    if (n == 0) return true;
    copied += static_cast<std::uint64_t>(n);
    if (copied > max_bytes || !write_all(out.get(), buffer.data(), static_cast<std::size_t>(n))) return false;
  }
}

std::vector<std::string> read_history_titles(const fs::path& database, std::chrono::milliseconds query_time) {
  std::vector<std::string> titles;
  sqlite3* raw_db = nullptr;
  const int rc =
      sqlite3_open_v2(immutable_uri(database).c_str(), &raw_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  std::unique_ptr<sqlite3, DbClose> db(raw_db);  // closed also when the open failed
  if (rc != SQLITE_OK || !db) return titles;
  // The copy is a file anyone could have put there: its schema may turn `urls` into a view
  // that never ends or makes huge values. The query gets a deadline and a bound on every
  // value, and the schema is trusted with nothing.
  sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::now() + query_time;
  sqlite3_progress_handler(
      db.get(), kProgressSteps,
      [](void* until) { return Clock::now() >= *static_cast<Clock::time_point*>(until) ? 1 : 0; }, &deadline);
  sqlite3_stmt* raw_stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), kTitleQuery, -1, &raw_stmt, nullptr) != SQLITE_OK || !raw_stmt)
    return titles;
  std::unique_ptr<sqlite3_stmt, StmtFinalize> stmt(raw_stmt);
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    if (!text) continue;
    std::string_view title(text, std::strlen(text));
    if (is_valid_utf8(title)) titles.emplace_back(title);
  }
  // Titles already read are kept; a query cut short by its deadline says so in the log.
  if (step != SQLITE_DONE) spdlog::info("read_history_titles: query ended early: {}", sqlite3_errstr(step));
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

LexiconImportResult import_lexicon_from_browsers(LexiconStore& store, const BrowserImportFolders& folders,
                                                 const BrowserImportLimits& limits) {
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
    if (!copy_history_file(*source, copy, limits.max_history_bytes)) {
      spdlog::info("import_lexicon_from_browsers: history not copied");
      return {0, banner(0)};
    }
    titles = read_history_titles(copy, limits.query_time);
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
  MergeReport report;
  const std::size_t added = merge_lexicon_candidates(store, candidates, &report);
  return {added, banner(added), report.saved};
}

}  // namespace vl::lexicon
