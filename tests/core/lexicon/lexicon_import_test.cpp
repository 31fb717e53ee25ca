/*
 * Feeds pasted lines and folders of notes into the lexicon and checks which terms come out, how
 * often they are counted and what the banner says. Pasted text is split at separators and merged
 * directly. For a folder, extract_folder_terms walks the notes and adds its matches to a
 * TermCounts, from which import_lexicon_from_folder merges the most frequent terms into the store.
 * The scan is bounded by matches per pattern, files per walk and bytes per file, and the tests
 * cross each of these bounds.
 */
#include "core/lexicon/lexicon_import.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/lexicon/test_util.hpp"

namespace vl::lexicon {
namespace {
using test::TempDir;
using test::terms_of;
using test::write_text;
namespace fs = std::filesystem;

TEST(BulkLineImport, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t added;
    std::vector<std::string> terms;
  };
  // The added count is of new entries, not of pieces of text: Foo,Bar,foo counts 2 because the
  // last piece reinforces Foo. The single letter x is dropped, and the carriage return is trimmed
  // from the end of its line.
  const Case cases[] = {
      {"six separators, single letter dropped, CR trimmed",
       "Vocalith，张三、李四;x\r\n",
       3,
       {"Vocalith", "张三", "李四"}},
      {"ascii and full-width separators",
       "Alpha,Beta；Gamma\nDelta;Eps",
       5,
       {"Alpha", "Beta", "Gamma", "Delta", "Eps"}},
      {"only separators and spaces", " ,，、;；\n  \r\n", 0, {}},
      {"ideographic spaces trimmed", "\u3000王五\u3000", 1, {"王五"}},
      {"a repeat folds into the first and ranks it higher", "Foo,Bar,foo", 2, {"Foo", "Bar"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LexiconStore store(dir / "lexicon.json");
    const auto result = bulk_import_lexicon_lines(store, c.text, LexiconCategory::Person);
    EXPECT_EQ(result.added, c.added);
    EXPECT_EQ(result.banner, fmt::format("直接批量导入 {} 个词条", c.added));
    EXPECT_EQ(terms_of(store.entries()), c.terms);
    for (const auto& e : store.entries()) EXPECT_EQ(e.category, LexiconCategory::Person);
    EXPECT_TRUE(fs::exists(dir / "lexicon.json"));  // the merge runs and saves even when empty
  }
}

// Terms with their counts, most frequent first, ties in first-seen order.
std::vector<std::pair<std::string, std::uint64_t>> all_counts(const TermCounts& counts) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (auto& t : counts.top(1, SIZE_MAX)) out.emplace_back(t, counts.count(t));
  return out;
}

TEST(FolderTerms, PatternsOfOneNote) {
  std::string many_bold;
  for (int i = 0; i < 200; ++i) many_bold += fmt::format("**词{:03}** ", i);
  // Of the 200 bold words only 词000 to 词119 are expected. Zed is still found after them because it
  // matches a different pattern, and each pattern has its own allowance of 120.
  std::vector<std::pair<std::string, std::uint64_t>> first_120;
  for (int i = 0; i < 120; ++i) first_120.emplace_back(fmt::format("词{:03}", i), 1);
  first_120.emplace_back("Zed", 1);

  using Counts = std::vector<std::pair<std::string, std::uint64_t>>;
  struct Case {
    const char* name;
    std::string text;
    Counts expected;
  };
  // The patterns add to the same counts, so one stretch of text can count more than once: **Foo
  // Bar** gives the phrase and also Foo and Bar, and the later Foo makes 2. A word over the length
  // limit is dropped, not cut: 18 characters pass in back quotes and 16 for a capitalised word.
  const Case cases[] = {
      {"bold phrase taken whole, words inside also capitalised",
       "**Foo Bar** and Foo",
       {{"Foo", 2}, {"Foo Bar", 1}, {"Bar", 1}}},
      {"one character in bold trims to too short", "** x ** **  ab  **", {{"ab", 1}}},
      {"back-quoted identifiers: 18 kept, 19 and 20 dropped",
       "`abcdefghijklmnopqr` `abcdefghijklmnopqrs` `abcdefghijklmnopqrst` `a.b-c_d`",
       {{"abcdefghijklmnopqr", 1}, {"a.b-c_d", 1}}},
      {"capitalised word against Chinese is no word", "用Vocalith工具", {}},
      {"capitalised word set off by spaces", "用 Vocalith 工具", {{"Vocalith", 1}}},
      {"capitalised word of 17 characters yields nothing",
       "Abcdefghijklmnopq Abcdefghijklmnop",
       {{"Abcdefghijklmnop", 1}}},
      {"found five times in one file counts five", "Alpha Alpha Alpha Alpha Alpha", {{"Alpha", 5}}},
      {"only the first 120 matches per pattern", many_bold + "Zed", first_120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "note.md", c.text);
    TermCounts counts;
    std::size_t files_read = 0;
    extract_folder_terms(dir.path(), counts, files_read);
    EXPECT_EQ(files_read, 1u);
    EXPECT_EQ(all_counts(counts), c.expected);
  }
}

TEST(FolderTerms, WalkReadsOnlyNotesAndStopsAfter401) {
  TempDir dir;
  for (const char* name : {"a.TXT", "b.Md", "c.csv", "sub/d.md"}) write_text(dir / name, "Alpha");
  // None of these may be read: another extension, a name without one, hidden files, and a note
  // inside a hidden folder.
  for (const char* name : {"e.json", "md", ".hidden.md", ".dir/f.md", "sub/.g.txt"})
    write_text(dir / name, "Alpha");
  fs::create_directory_symlink(dir.path(), dir / "sub" / "loop");  // a cycle back to the root
  TermCounts counts;
  std::size_t files_read = 0;
  extract_folder_terms(dir.path(), counts, files_read);
  // Following the link back to the root would read the same notes again, so exactly four reads
  // also shows that the cycle is not entered.
  EXPECT_EQ(files_read, 4u);
  EXPECT_EQ(counts.count("Alpha"), 4u);

  TempDir big;
  // Every file holds the same word, so the result does not depend on the order in which the
  // directory lists them.
  for (int i = 0; i < 500; ++i) write_text(big / fmt::format("n{}.txt", i), "Alpha");
  TermCounts big_counts;
  std::size_t big_read = 0;
  extract_folder_terms(big.path(), big_counts, big_read);
  EXPECT_EQ(big_read, 401u);
  EXPECT_EQ(big_counts.count("Alpha"), 401u);
}

TEST(FolderTerms, HugeFileReadOnlyUpToTheCap) {
  TempDir dir;
  // The cap cuts the second byte of 张; the read part must still count as UTF-8.
  const std::string head = "Alpha Alpha 张";
  write_text(dir / "big.md", head + "三 Omega Omega");
  FolderScanLimits limits;
  // The 12 ASCII bytes and the 3 bytes of 张 make 15, so the cap is 14 and the text read ends
  // inside that character.
  limits.max_file_bytes = head.size() - 1;
  TermCounts counts;
  std::size_t files_read = 0;
  extract_folder_terms(dir.path(), counts, files_read, limits);
  EXPECT_EQ(counts.count("Alpha"), 2u);
  EXPECT_EQ(counts.count("Omega"), 0u);
}

TEST(FolderImport, CountsAcrossFilesAndKeepsTheTop120) {
  TempDir dir;
  write_text(dir / "notes" / "a.md", "Twice Once");
  write_text(dir / "notes" / "b.md", "Twice");
  std::string common, rare;
  // Each common word reaches a count of 3 and each rare one 2. The 120 common words alone fill the
  // allowance, so nothing with a count of 2 gets in.
  for (int i = 0; i < 120; ++i) common += fmt::format("Common{:03} ", i);
  for (int i = 0; i < 30; ++i) rare += fmt::format("Rare{:03} ", i);
  // One file per round: only the first 120 matches of a file count.
  for (int round = 0; round < 3; ++round)
    write_text(dir / "notes" / fmt::format("common{}.txt", round), common);
  for (int round = 0; round < 2; ++round)
    write_text(dir / "notes" / fmt::format("rare{}.txt", round), rare);

  LexiconStore store(dir / "lexicon.json");
  const auto result = import_lexicon_from_folder(store, dir / "notes");
  EXPECT_EQ(result.added, 120u);
  EXPECT_EQ(result.banner, "扫描文件夹完成：新增 120 个高频词条");
  const auto terms = terms_of(store.entries());
  EXPECT_EQ(terms.front(), "Common000");
  EXPECT_EQ(std::count(terms.begin(), terms.end(), "Twice"), 0);  // count 2 lost to count 3
  EXPECT_EQ(store.entries().front().category, LexiconCategory::Memo);

  TempDir small;
  write_text(small / "a.md", "Twice Once");
  write_text(small / "b.md", "Twice");
  LexiconStore small_store(small / "lexicon.json");
  // Here there is plenty of room, and Once is still left out: a term seen a single time in the
  // whole folder is not imported.
  EXPECT_EQ(import_lexicon_from_folder(small_store, small.path()).added, 1u);
  EXPECT_EQ(terms_of(small_store.entries()), (std::vector<std::string>{"Twice"}));

  // A folder that does not exist counts as an empty scan: zero terms in the banner, and the
  // entries already in the store remain.
  const auto missing = import_lexicon_from_folder(small_store, small / "nope");
  EXPECT_EQ(missing.added, 0u);
  EXPECT_EQ(missing.banner, "扫描文件夹完成：新增 0 个高频词条");
  EXPECT_EQ(terms_of(small_store.entries()), (std::vector<std::string>{"Twice"}));
}

}  // namespace
}  // namespace vl::lexicon
