/*
 * Tests how frequent terms from browser titles reach the lexicon. The helpers write real SQLite
 * files where a browser keeps its History, and BrowserFixture supplies the scratch folders and an
 * empty lexicon. Each import test then runs import_lexicon_from_browsers and checks the number of
 * terms added and that no copy of the history stays behind. Hostile or broken files must end in
 * zero terms, and a last test covers how the folders are derived from the system's.
 */
#include "core/lexicon/browser_import.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "core/lexicon/test_util.hpp"
#include "support/fake_platform.hpp"

namespace vl::lexicon {
namespace {
using test::TempDir;
using test::terms_of;
using test::write_text;
namespace fs = std::filesystem;

struct Visit {
  // No value is stored as SQL NULL, which is a different case from an empty title.
  std::optional<std::string> title;
  int visit_count;
  long long last_visit_time = 0;
};

// A History database with the columns the import reads.
void write_history(const fs::path& path, const std::vector<Visit>& visits, bool wal = false) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  // A failed ASSERT returns from this helper only, and the calling test goes on.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Has to come before BEGIN, since SQLite cannot switch to WAL mode inside a transaction.
  if (wal) sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE urls(id INTEGER PRIMARY KEY, url TEXT, title TEXT, "
               "visit_count INTEGER, last_visit_time INTEGER);",
               nullptr, nullptr, nullptr);
  // One transaction around all the inserts; otherwise each would be a commit of its own, with its
  // own write to disk.
  sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO urls(url, title, visit_count, last_visit_time) "
                     "VALUES('u', ?, ?, ?);",
                     -1, &stmt, nullptr);
  for (const auto& v : visits) {
    if (v.title)
      sqlite3_bind_text(stmt, 1, v.title->c_str(), -1, SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(stmt, 1);
    sqlite3_bind_int(stmt, 2, v.visit_count);
    sqlite3_bind_int64(stmt, 3, v.last_visit_time);
    sqlite3_step(stmt);
    // A statement that has been stepped must be reset before new values can be bound. All three
    // parameters are bound again for each row, so nothing carries over from the last.
    sqlite3_reset(stmt);
  }
  // Must come before sqlite3_close, which refuses to close a connection that still has an open
  // statement.
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// A database whose `urls` is a view over `select`, as a file built to harm the reader has it.
void write_view_history(const fs::path& path, const std::string& select) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  // Creating a view does not run its SELECT, so even an endless one is stored at once. It runs
  // only when the import reads `urls`.
  const std::string sql = "CREATE VIEW urls AS " + select + ";";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  // SQLite allocates the message, so SQLite has to free it; on success the pointer is null and
  // this does nothing.
  sqlite3_free(error);
  sqlite3_close(db);
}

TEST(BrowserImport, SplitTitleTerms) {
  struct Case {
    const char* name;
    std::string title;
    std::vector<std::string> terms;
  };
  // In the row on lengths, the lone "a" is too short and the Han run has 23 characters with no
  // separator, over the limit of 18, so only "ok" remains.
  const Case cases[] = {
      {"word, phrase and site names",
       "Vocalith 语音输入 - 知乎 | GitHub",
       {"Vocalith", "语音输入", "知乎", "GitHub"}},
      {"every separator",
       "aa bb-cc|dd—ee·ff•gg:hh：ii/jj(kk)ll（mm）nn[oo]pp【qq】rr",
       {"aa", "bb", "cc", "dd", "ee", "ff", "gg", "hh", "ii", "jj", "kk", "ll", "mm", "nn", "oo",
        "pp", "qq", "rr"}},
      {"one character and over 18 dropped",
       "a 这是一个非常非常非常非常长的中文标题没有分隔符 ok",
       {"ok"}},
      {"other white space trimmed, not split", "\u3000Foo Bar\t", {"Foo", "Bar"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_title_terms(c.title), c.terms);
  }
}

struct BrowserFixture {
  // Comes first because members are initialised in order of declaration and the paths below are
  // built from it. For the same reason it is destroyed last, after the store.
  TempDir dir;
  fs::path config = dir / "config";
  fs::path copies = dir / "local" / "Vocalith";
  LexiconStore store{dir / "lexicon.json"};
  BrowserImportFolders folders{config, copies};

  // A name may hold a slash: "BraveSoftware/Brave-Browser" gives two folder levels below the
  // config folder.
  fs::path history(std::string_view browser) const {
    return config / browser / "Default" / "History";
  }
  // No copy of anyone's history may stay behind.
  void expect_no_copy() const {
    std::error_code ec;
    // With an error code passed in, a copy folder that was never made gives an empty loop instead
    // of an exception, and so counts as nothing left behind.
    for (const auto& e : fs::directory_iterator(copies, ec))
      ADD_FAILURE() << "left behind: " << e.path();
  }
};

TEST(BrowserImport, TermsFromFrequentTitles) {
  BrowserFixture f;
  // This title would qualify by its counts. Its absence from the result shows that Edge's history
  // is used alone when it yields terms.
  write_history(f.history("google-chrome"), {{"ChromeOnly 项目", 9}, {"ChromeOnly 项目", 9}});
  // "Vocalith" and "语音输入" stand together in the titles with 5 and 4 visits and are added. "知乎" and
  // "单次出现" stand in one title each and are not. The row visited once, the one without a title and
  // the one with broken UTF-8 add nothing and must not stop the import.
  write_history(f.history("microsoft-edge"), {{"Vocalith 语音输入 - 知乎 | GitHub", 5, 1},
                                              {"Vocalith 语音输入 | github", 4},
                                              {"Vocalith 单次出现", 3},
                                              {"Unvisited Unvisited", 1},
                                              {std::nullopt, 7},
                                              {"\xFF\xFE broken Broken", 6}});
  const auto result = import_lexicon_from_browsers(f.store, f.folders);
  EXPECT_EQ(result.added, 2u);
  EXPECT_EQ(result.banner, "已从本机 Edge / Chrome 浏览历史只读提取 2 个高频专有词");
  EXPECT_EQ(terms_of(f.store.entries()), (std::vector<std::string>{"Vocalith", "语音输入"}));
  EXPECT_EQ(f.store.entries()[0].category, LexiconCategory::BrowserFrequent);
  f.expect_no_copy();
}

// Browsers keep History in WAL mode; reading a copy must not leave -wal or -shm files.
TEST(BrowserImport, WalDatabaseLeavesNothingBehind) {
  BrowserFixture f;
  // Closing the last connection folds the log back into the database, but its header still says
  // WAL, so an ordinary open of a copy could create both side files again.
  write_history(f.history("microsoft-edge"), {{"Vocalith 语音输入", 3}, {"Vocalith 语音输入", 2}}, true);
  const auto result = import_lexicon_from_browsers(f.store, f.folders);
  EXPECT_EQ(result.added, 2u);
  f.expect_no_copy();
}

// A profile kept elsewhere and linked into place is read like the file itself.
TEST(BrowserImport, HistoryThroughALinkIsRead) {
  BrowserFixture f;
  write_history(f.dir / "elsewhere" / "History", {{"Linked 链接历史", 3}, {"Linked 链接历史", 3}});
  fs::create_directories(f.history("microsoft-edge").parent_path());
  fs::create_symlink(f.dir / "elsewhere" / "History", f.history("microsoft-edge"));
  const auto result = import_lexicon_from_browsers(f.store, f.folders);
  EXPECT_EQ(result.added, 2u);
  EXPECT_EQ(terms_of(f.store.entries()), (std::vector<std::string>{"Linked", "链接历史"}));
  // The import may remove its own copy but must leave the file behind the link alone.
  EXPECT_TRUE(fs::exists(f.dir / "elsewhere" / "History"));
  f.expect_no_copy();
}

TEST(BrowserImport, FallsBackInOrderAndKeepsTheTop60) {
  BrowserFixture f;
  std::vector<Visit> visits;
  // Terms 00 to 59 get three rows of 2 visits each, and 60 to 69 only two such rows. The cut at 60
  // terms therefore has to drop exactly the last ten.
  for (int i = 0; i < 70; ++i) {
    const std::string title = fmt::format("Term{:02}", i);
    visits.push_back({title, 2});
    visits.push_back({title, 2});
    if (i < 60) visits.push_back({title, 2});  // the first 60 are more frequent
  }
  write_history(f.history("BraveSoftware/Brave-Browser"), visits);
  const auto result = import_lexicon_from_browsers(f.store, f.folders);
  EXPECT_EQ(result.added, 60u);
  // Comparing as text works because the numbers are padded to two digits; without that, "Term7"
  // would sort after "Term60".
  for (const auto& term : terms_of(f.store.entries())) EXPECT_LT(term, "Term60");
  f.expect_no_copy();
}

// Whatever sits at the History path, the import ends, in bounded time and memory, with 0.
TEST(BrowserImport, NothingReadableLeavesTheLexiconAlone) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::function<void(const BrowserFixture&)> setup;
    // Rows that leave this out run with the default limits; two rows lower one limit so that the
    // bound is reached quickly.
    BrowserImportLimits limits = {};
  };
  const Case cases[] = {
      {"no browser", [](const BrowserFixture&) {}},
      {"no page visited twice",
       [](const BrowserFixture& f) {
         // The term occurs in two titles, so only the visit count of 1 can keep it out.
         write_history(f.history("microsoft-edge"), {{"Once Once", 1}, {"Once Once", 1}});
       }},
      {"only a browser not looked for",
       [](const BrowserFixture& f) {
         // These counts would be enough for an import; the folder is simply not among the places
         // searched.
         write_history(f.history("chromium"), {{"Orion Orion", 3}, {"Orion Orion", 3}});
       }},
      {"not a database",
       [](const BrowserFixture& f) { write_text(f.history("BraveSoftware/Brave-Browser"), "not sqlite at all"); }},
      {"database without the table",
       [](const BrowserFixture& f) {
         fs::create_directories(f.history("BraveSoftware/Brave-Browser").parent_path());
         sqlite3* db = nullptr;
         sqlite3_open(f.history("BraveSoftware/Brave-Browser").c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE other(x);", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
      {"history unreadable",
       [](const BrowserFixture& f) { fs::create_directories(f.history("google-chrome")); }},
      {"a pipe nobody writes to",
       [](const BrowserFixture& f) {
         fs::create_directories(f.history("microsoft-edge").parent_path());
         // Opening a pipe for reading normally blocks until a writer appears, so the import would
         // hang here if it opened the path like an ordinary file.
         ASSERT_EQ(::mkfifo(f.history("microsoft-edge").c_str(), 0600), 0);
       }},
      {"a link to an endless device",
       [](const BrowserFixture& f) {
         fs::create_directories(f.history("microsoft-edge").parent_path());
         // Reading this device never reaches an end, and its reported size is 0, so a check of the
         // size alone would let it through.
         fs::create_symlink("/dev/zero", f.history("microsoft-edge"));
       }},
      {"a link to a pipe nobody writes to",
       [](const BrowserFixture& f) {
         fs::create_directories(f.history("microsoft-edge").parent_path());
         // The path itself is a link, so the kind of file has to be judged on what the link leads
         // to.
         ASSERT_EQ(::mkfifo((f.dir / "pipe").c_str(), 0600), 0);
         fs::create_symlink(f.dir / "pipe", f.history("microsoft-edge"));
       }},
      {"a link that leads nowhere",
       [](const BrowserFixture& f) {
         fs::create_directories(f.history("microsoft-edge").parent_path());
         fs::create_symlink(f.dir / "gone" / "History", f.history("microsoft-edge"));
       }},
      {"a history past the size bound",
       [](const BrowserFixture& f) {
         // The titles would qualify, so only the lowered bound can stop them: the schema and the
         // table take at least a page each, which with SQLite's usual 4096-byte pages makes 8192
         // bytes.
         write_history(f.history("microsoft-edge"), {{"Big Big", 3}, {"Big Big", 3}});
       },
       {.max_history_bytes = 4096}},
      {"a view that never ends",
       [](const BrowserFixture& f) {
         // The recursion has no end condition, and UNION remembers each row to drop duplicates, so
         // time and memory would both keep growing. The limit of 300 ms has to break off the
         // query.
         write_view_history(f.history("microsoft-edge"),
                            "WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT n + 1 FROM r) "
                            "SELECT 'Endless Title ' || n AS title, 2 AS visit_count, n AS last_visit_time FROM r");
       },
       {.query_time = 300ms}},
      {"a view of endless titles",
       [](const BrowserFixture& f) {
         // Two rows, each with a title of 100,000,000 letters followed by " Huge". That word
         // stands in two titles with 2 visits each, so the size of the titles is what must keep it
         // out.
         write_view_history(f.history("microsoft-edge"),
                            "SELECT printf('%.*c', 100000000, 'x') || ' Huge' AS title, 2 AS visit_count, "
                            "0 AS last_visit_time FROM (SELECT 1 UNION ALL SELECT 2)");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserFixture f;
    c.setup(f);
    const auto result = import_lexicon_from_browsers(f.store, f.folders, c.limits);
    EXPECT_EQ(result.added, 0u);
    EXPECT_EQ(result.banner, "已从本机 Edge / Chrome 浏览历史只读提取 0 个高频专有词");
    // An import that adds nothing must not write the lexicon file either.
    EXPECT_FALSE(fs::exists(f.dir / "lexicon.json"));
    f.expect_no_copy();
  }
}

}  // namespace
}  // namespace vl::lexicon

namespace vl::lexicon {
namespace {

TEST(BrowserImport, FoldersFromTheSystem) {
  vl::test::FakeKnownFolders known("/home/u/.config", "/home/u/.local/share", "/tmp");
  auto folders = browser_import_folders(known);
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->browser_config_home, "/home/u/.config");
  EXPECT_EQ(folders->copy_folder, "/home/u/.local/share/Vocalith");
  // Edge comes first in the search order, which the test with both Edge and Chrome relies on.
  EXPECT_EQ(browser_history_paths(folders->browser_config_home).front(),
            "/home/u/.config/microsoft-edge/Default/History");
  // Without a local data folder there is nowhere to put the copy, so no folders are returned,
  // although the config folder is still known.
  known.set_local_data(std::nullopt);
  EXPECT_FALSE(browser_import_folders(known));
}

}  // namespace
}  // namespace vl::lexicon
