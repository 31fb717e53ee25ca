/*
 * Checks how the lexicon is loaded, held in memory and written back. load_lexicon reads the
 * store's file, fills the store and returns an outcome that tells whether the entries came from
 * the file or are the defaults, and content that could not be fully used is copied aside before
 * anything may overwrite it. Edits go through with_write, and json then gives a snapshot that
 * reuses the texts of unchanged entries. The texts for the file and the snapshot are compared with
 * the dump of a JSON tree, which serves as the reference for both.
 */
#include "core/lexicon/lexicon_store.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>

#include "audio/downloader/small_disk.hpp"
#include "core/lexicon/phonetic.hpp"

#include "core/lexicon/test_util.hpp"
#include "support/deep_json.hpp"

namespace vl::lexicon {
namespace {
using test::read_text;
using test::TempDir;
using test::terms_of;
using test::write_text;
using namespace std::chrono;

// Loading takes the current time as an argument; a fixed value lets a test compare the creation
// time given to entries that have none.
const TimePoint kLoadTime = sys_days{2025y / 1 / 2} + 3h;

// This goes through the JSON tree, so it is a reference made separately from the entry texts it is
// compared with.
std::string serialize_json_compact(const std::vector<LexiconEntry>& entries) {
  return json_dump(lexicon_entries_to_json(entries));
}

// The array the snapshot's entry texts make.
std::string joined(const LexiconJson& json) {
  std::string out = "[";
  // out starts as a single bracket, so a size above 1 means that an element is already there and a
  // comma is due.
  for (const auto& e : *json.elements) out += (out.size() > 1 ? "," : "") + *e;
  return out + "]";
}

TEST(LexiconLoad, Cases) {
  const std::vector<std::string> defaults = {"DeepSeek", "Vocalith"};
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no lexicon.json
    std::optional<std::string> prior_backup;
    LexiconLoadOutcome outcome;
    std::vector<std::string> terms;
    // True when the load must leave the file byte for byte as it was; false when it must have
    // written the defaults to it.
    bool file_untouched;
    std::optional<std::string> backup_after;  // nullopt: no backup file
    std::optional<std::string> numbered_after = std::nullopt;  // lexicon.corrupt.bak.1.json
  };
  // Only Alpha, Positional and Omega are usable. The others fail one by one: a category that is no
  // exact label, a weight written as 5.0, a weight beyond 32 bits, a repeated known field, null
  // aliases, a bad time, a missing term, and an array of nine values. An array of the leading
  // fields is accepted, and Omega shows that unknown fields are ignored even when repeated.
  const std::string mixed = R"([
    {"id": "a", "term": "Alpha"},
    {"id": "b", "term": "Bad", "category": "人名"},
    {"id": "c", "term": "Float", "weight": 5.0},
    {"id": "d", "term": "Huge", "weight": 3000000000},
    {"id": "e", "term": "Twice", "term": "Again"},
    {"id": "f", "term": "Null", "aliases": null},
    {"id": "g", "term": "BadTime", "createdAt": "yesterday"},
    {"id": "h"},
    ["i", "Positional", ["p"]],
    ["j", "Nine", [], "", "项目/技术", 1, 0, "2024-01-01T00:00:00Z", "extra"],
    {"id": "k", "term": "Omega", "other": {"x": 1, "x": 2}, "extra": 1, "extra": 2}
  ])";
  // A parser that called itself once per level could run out of stack on this, so the load has to
  // end with an ordinary outcome instead of a crash.
  const std::string deep = R"([{"id": "a", "term": "Alpha", "aliases": )" + vl::test::deep_arrays(200000) + "}]";
  // A missing or zero-byte file loses nothing, so the defaults are written at once. White space
  // alone already counts as corrupt content and is copied aside. A backup from earlier is never
  // overwritten: different content goes to the next numbered name, identical content is not copied
  // again, and an empty array adds no copy. Trimming terms is a normal load, so it neither
  // rewrites the file nor makes a backup.
  const Case cases[] = {
      {"missing file: defaults saved", std::nullopt, std::nullopt,
       LexiconLoadOutcome::DefaultsSaved, defaults, false, std::nullopt},
      {"empty file: defaults saved", "", std::nullopt, LexiconLoadOutcome::DefaultsSaved, defaults,
       false, std::nullopt},
      {"not utf-8: copied aside", "[{\"id\":\"a\",\"term\":\"\xFF\xFE\"}]", std::nullopt,
       LexiconLoadOutcome::DefaultsUnreadable, defaults, true,
       "[{\"id\":\"a\",\"term\":\"\xFF\xFE\"}]"},
      {"syntax error", "[{", std::nullopt, LexiconLoadOutcome::DefaultsCorrupt, defaults, true,
       "[{"},
      {"white space only", " \n", std::nullopt, LexiconLoadOutcome::DefaultsCorrupt, defaults, true,
       " \n"},
      {"byte-order mark", "\xEF\xBB\xBF[{\"id\":\"a\",\"term\":\"Foo\"}]", std::nullopt,
       LexiconLoadOutcome::DefaultsCorrupt, defaults, true,
       "\xEF\xBB\xBF[{\"id\":\"a\",\"term\":\"Foo\"}]"},
      {"trailing text", "[] x", std::nullopt, LexiconLoadOutcome::DefaultsCorrupt, defaults, true,
       "[] x"},
      {"nested 200,000 deep: copied aside", deep, std::nullopt, LexiconLoadOutcome::DefaultsCorrupt, defaults, true,
       deep},
      {"object instead of array", "{}", std::nullopt, LexiconLoadOutcome::DefaultsCorrupt, defaults,
       true, "{}"},
      {"empty array keeps an earlier backup", " [ ]\n", "OLD", LexiconLoadOutcome::DefaultsCorrupt,
       defaults, true, "OLD"},
      {"a second broken lexicon keeps the first one's copy", "[{\"id\": \"b\"", "[{\"id\": \"a\"",
       LexiconLoadOutcome::DefaultsCorrupt, defaults, true, "[{\"id\": \"a\"", "[{\"id\": \"b\""},
      {"the same broken lexicon again is not copied twice", "[{", "[{", LexiconLoadOutcome::DefaultsCorrupt,
       defaults, true, "[{"},
      {"every element invalid", "[1, {\"id\": \"a\"}, {\"id\": \"b\", \"term\": \" \\u3000\"}]",
       std::nullopt, LexiconLoadOutcome::DefaultsCorrupt, defaults, true,
       "[1, {\"id\": \"a\"}, {\"id\": \"b\", \"term\": \" \\u3000\"}]"},
      {"invalid elements skipped, original kept",
       mixed,
       std::nullopt,
       LexiconLoadOutcome::LoadedSomeSkipped,
       {"Alpha", "Positional", "Omega"},
       true,
       mixed},
      {"terms trimmed",
       "[{\"id\":\"a\",\"term\":\"  Foo\\u3000\"},{\"id\":\"b\",\"term\":\"\\u00a0Bar\"}]",
       std::nullopt,
       LexiconLoadOutcome::Loaded,
       {"Foo", "Bar"},
       true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "lexicon.json";
    const auto backup = dir / "lexicon.corrupt.bak.json";
    if (c.file) write_text(path, *c.file);
    if (c.prior_backup) write_text(backup, *c.prior_backup);
    LexiconStore store(path);
    EXPECT_EQ(load_lexicon(store, kLoadTime), c.outcome);
    EXPECT_EQ(terms_of(store.entries()), c.terms);
    if (c.file_untouched) {
      EXPECT_EQ(read_text(path), *c.file);
    } else {
      // Where the defaults were saved, the file must hold the very entries now in memory,
      // including their freshly made ids.
      EXPECT_EQ(read_text(path), serialize_lexicon(store.entries()));
    }
    EXPECT_EQ(std::filesystem::exists(backup), c.backup_after.has_value());
    if (c.backup_after) {
      EXPECT_EQ(read_text(backup), *c.backup_after);
    }
    const auto numbered = dir / "lexicon.corrupt.bak.1.json";
    // Checked in every case, so an unneeded second copy fails the test as well as a missing one.
    EXPECT_EQ(std::filesystem::exists(numbered), c.numbered_after.has_value());
    if (c.numbered_after) { EXPECT_EQ(read_text(numbered), *c.numbered_after); }
  }
}

TEST(LexiconLoad, MissingFieldsTakeDefaults) {
  TempDir dir;
  write_text(
      dir / "lexicon.json",
      R"([{"id":"x","term":" 张三 "},)"
      R"({"id":"y","term":"Beta","phoneticKey":"kept","createdAt":"2024-05-01T08:00:00+08:00",)"
      R"("weight":-3,"hitCount":7,"category":"纠错自学习","aliases":[" b ",""]}])");
  LexiconStore store(dir / "lexicon.json");
  ASSERT_EQ(load_lexicon(store, kLoadTime), LexiconLoadOutcome::Loaded);
  const auto entries = store.entries();
  ASSERT_EQ(entries.size(), 2u);
  // With only an id and a term given, the key is made from the trimmed term, the category is
  // ProjectTech, the weight 5, the hit count 0 and the creation time the load time.
  const LexiconEntry first{"x", "张三", {},       "zhangsan", LexiconCategory::ProjectTech,
                           5,   0,      kLoadTime};
  EXPECT_EQ(entries[0], first);
  // Only the term is cleaned on load; aliases and keys are taken as written.
  const LexiconEntry second{"y",
                            "Beta",
                            {" b ", ""},
                            "kept",
                            LexiconCategory::LearnedCorrection,
                            -3,
                            7,
                            TimePoint{sys_days{2024y / 5 / 1}}};
  EXPECT_EQ(entries[1], second);
  EXPECT_EQ(format_created_at(entries[1].created_at), "2024-05-01T00:00:00Z");
}

// A hand-made or hostile file must not make every snapshot and ranking carry megabytes: an
// entry comes in within the bounds the edits keep, and the file as written stays in the backup.
TEST(LexiconLoad, EntriesComeInWithinTheEditsBounds) {
  // These aliases add up to about 8 MB for one entry.
  const std::vector<std::string> many_aliases(2000, std::string(4096, 'a'));
  std::vector<std::string> fitting;
  for (int i = 0; i < 100; ++i) fitting.push_back(fmt::format("{:03}", i) + std::string(97, 'b'));  // 100 bytes each
  struct Case {
    const char* name;
    Json element;
    std::vector<std::string> terms;
    std::function<void(const LexiconEntry&)> check;
  };
  // Long lists are shortened from the end: of 100 aliases of 100 bytes the first 40 stay, and of
  // the 4,096-byte ones just the first. An overlong id or key is replaced by a new one because it
  // can be made again, but a term cannot, so its entry is dropped. That case has no check
  // function, since the first entry left is then Omega.
  const Case cases[] = {
      {"2,000 aliases of 4 KiB: the first that fit stay", {{"id", "a"}, {"term", "Alpha"}, {"aliases", many_aliases}},
       {"Alpha"}, [](const LexiconEntry& e) { EXPECT_EQ(e.aliases, std::vector<std::string>(1, std::string(4096, 'a'))); }},
      {"aliases cut by count and bytes, earliest kept", {{"id", "a"}, {"term", "Alpha"}, {"aliases", fitting}},
       {"Alpha"}, [&](const LexiconEntry& e) { EXPECT_EQ(e.aliases, std::vector<std::string>(fitting.begin(), fitting.begin() + 40)); }},
      {"term over the bound: entry left out", {{"id", "a"}, {"term", std::string(4097, 't')}}, {}, nullptr},
      {"id over the bound: a fresh one", {{"id", std::string(65, 'i')}, {"term", "Alpha"}},
       {"Alpha"}, [](const LexiconEntry& e) { EXPECT_EQ(e.id.size(), 36u); }},
      {"phonetic key over the bound: made again", {{"id", "a"}, {"term", "Alpha"}, {"phoneticKey", std::string(4097, 'k')}},
       {"Alpha"}, [](const LexiconEntry& e) { EXPECT_EQ(e.phonetic_key, phonetic_key("Alpha")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The valid second element keeps the list from ending up empty, which would bring in the
    // defaults instead of the outcome tested here.
    const std::string text = Json::array({c.element, {{"id", "z"}, {"term", "Omega"}}}).dump();
    write_text(dir / "lexicon.json", text);
    LexiconStore store(dir / "lexicon.json");
    // Shortening an entry counts as a skip as well, because the file holds more than the store
    // does; that is why the original text must be in the backup.
    EXPECT_EQ(load_lexicon(store, kLoadTime), LexiconLoadOutcome::LoadedSomeSkipped);
    auto expected = c.terms;
    expected.push_back("Omega");
    const auto entries = store.entries();
    EXPECT_EQ(terms_of(entries), expected);
    if (c.check) c.check(entries.front());
    EXPECT_EQ(read_text(dir / "lexicon.corrupt.bak.json"), text);
    EXPECT_LT(joined(store.json()).size(), 8u << 10);
  }
}

// Every write gives a new revision whose entry texts make the compact array; an entry that
// the write left as it was keeps its very text, whatever place it moved to, and only the
// entries the write changed or added are written again.
TEST(LexiconStore, RevisionAndTextFollowEveryWrite) {
  // The test neither loads nor saves, so the path does not have to exist.
  LexiconStore store("/nonexistent/lexicon.json");
  std::vector<LexiconEntry> start;
  for (int i = 0; i < 40; ++i) {
    // The entries share aliases and key, but each gets its own id, so no two of them have the same
    // text.
    auto e = new_lexicon_entry("词条" + std::to_string(i), {"别名"}, phonetic_key("词条"), LexiconCategory::Person, 5);
    start.push_back(std::move(e));
  }
  store.replace_entries(start);
  using Entries = std::vector<LexiconEntry>;
  struct Case {
    const char* name;
    std::function<void(Entries&)> write;
    // Moving or removing entries must cost nothing here. Only changed or added ones count, so the
    // last case, which touches entries 3 and 4, expects 2.
    std::size_t written;  // entry texts made afresh
  };
  const Case cases[] = {
      {"nothing changed", [](Entries&) {}, 0},
      {"one changed in place", [](Entries& e) { ++e[20].hit_count; }, 1},
      {"one removed", [](Entries& e) { e.erase(e.begin() + 7); }, 0},
      {"several removed far apart", [](Entries& e) { e.erase(e.begin() + 30, e.begin() + 36); e.erase(e.begin() + 2); }, 0},
      {"one added in front",
       [](Entries& e) { e.insert(e.begin(), new_lexicon_entry("新词", {}, "xinci", LexiconCategory::Memo, 8)); }, 1},
      {"one moved to the end",
       [](Entries& e) { std::rotate(e.begin(), e.begin() + 1, e.end()); }, 0},
      {"reversed", [](Entries& e) { std::reverse(e.begin(), e.end()); }, 0},
      {"an alias and the category", [](Entries& e) {
         e[3].aliases.push_back("另一个");
         e[4].category = LexiconCategory::Memo;
       }, 2},
  };
  LexiconJson before = store.json();
  EXPECT_EQ(before.revision, store.revision());
  EXPECT_EQ(joined(before), serialize_json_compact(store.entries()));
  // Unchanged: the very same texts, made once.
  EXPECT_EQ(store.json().elements, before.elements);
  for (const auto& c : cases) {
    store.with_write(c.write);
    const LexiconJson after = store.json();
    // The revision rises even when the write changed nothing, so a new number does not prove that
    // the content differs.
    EXPECT_GT(after.revision, before.revision) << c.name;
    EXPECT_EQ(joined(after), serialize_json_compact(store.entries())) << c.name;
    std::size_t written = 0;
    // The elements are pointers, so the search is by identity. A text that was made again with
    // equal content would count as written and fail the case.
    for (const auto& e : *after.elements)
      written += std::find(before.elements->begin(), before.elements->end(), e) == before.elements->end();
    EXPECT_EQ(written, c.written) << c.name;
    // The cases build on each other: the list shrinks from 40 entries to 39, then 32, and grows to
    // 33. A new case must use positions that exist at its place in the sequence.
    before = after;
  }
}

TEST(LexiconFile, GoldenText) {
  const std::vector<LexiconEntry> entries = {
      {"0b7e2a52-8d6f-4c3e-9a51-2f1d3c4b5a69",
       "DeepSeek",
       {"deep seek", "迪普西克"},
       "deepseek",
       LexiconCategory::ProjectTech,
       5,
       3,
       TimePoint{sys_days{2024y / 5 / 1}} + 8h + 1234567ns},
      {"9c1d2e3f-4a5b-4c6d-8e7f-a0b1c2d3e4f5",
       "Say \"hi\"\\\tok",
       {},
       "sayhi",
       LexiconCategory::LearnedCorrection,
       -1,
       0,
       TimePoint{sys_days{2024y / 12 / 31}} + 23h + 5s},
  };
  // The expected text fixes the file format: field order, two-space indent, Chinese left
  // unescaped, an empty alias list on one line and no newline at the end. The time has nine
  // decimals for 1,234,567 ns and no fraction at all when the seconds are whole.
  const std::string expected =
      "[\n"
      "  {\n"
      "    \"id\": \"0b7e2a52-8d6f-4c3e-9a51-2f1d3c4b5a69\",\n"
      "    \"term\": \"DeepSeek\",\n"
      "    \"aliases\": [\n"
      "      \"deep seek\",\n"
      "      \"迪普西克\"\n"
      "    ],\n"
      "    \"phoneticKey\": \"deepseek\",\n"
      "    \"category\": \"项目/技术\",\n"
      "    \"weight\": 5,\n"
      "    \"hitCount\": 3,\n"
      "    \"createdAt\": \"2024-05-01T08:00:00.001234567Z\"\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"9c1d2e3f-4a5b-4c6d-8e7f-a0b1c2d3e4f5\",\n"
      "    \"term\": \"Say \\\"hi\\\"\\\\\\tok\",\n"
      "    \"aliases\": [],\n"
      "    \"phoneticKey\": \"sayhi\",\n"
      "    \"category\": \"纠错自学习\",\n"
      "    \"weight\": -1,\n"
      "    \"hitCount\": 0,\n"
      "    \"createdAt\": \"2024-12-31T23:00:05Z\"\n"
      "  }\n"
      "]";
  EXPECT_EQ(serialize_lexicon(entries), expected);
  EXPECT_EQ(serialize_lexicon({}), "[]");

  // What is written reads back unchanged.
  TempDir dir;
  LexiconStore store(dir / "lexicon.json");
  store.replace_entries(entries);
  ASSERT_TRUE(save_lexicon(store));
  LexiconStore reread(dir / "lexicon.json");
  // Loaded, not LoadedSomeSkipped, shows that the reader accepts everything the writer produces,
  // including the negative weight and the escaped quote, backslash and tab.
  EXPECT_EQ(load_lexicon(reread), LexiconLoadOutcome::Loaded);
  EXPECT_EQ(reread.entries(), entries);
}

// The file and the snapshot are written without a JSON tree; they must read exactly as the
// tree's dump would, whatever the texts hold.
TEST(LexiconFile, WrittenTextIsTheJsonDumpOfTheEntries) {
  std::string controls;
  // All characters from 0 to 31 go in, with the zero byte first, so text that stopped at a
  // terminator would show up as a difference.
  for (char c = 0; c < 0x20; ++c) controls += c;
  // Besides plain text the list holds the cases where two writers could differ: characters that
  // need escaping, a slash and DEL, a four-byte emoji, a lone lead byte, an encoded surrogate and
  // a line separator.
  const std::vector<std::string> texts = {"", controls, "\"quoted\" back\\slash /", "\x7F del", "迪普西克 😀",
                                          "broken \xC3 and \xED\xA0\x80", "\u2028\u00A0"};
  std::vector<LexiconEntry> entries;
  for (std::size_t i = 0; i < texts.size(); ++i)
    entries.push_back({texts[i], texts[(i + 1) % texts.size()], {texts.begin(), texts.begin() + static_cast<long>(i)},
                       texts[(i + 2) % texts.size()], static_cast<LexiconCategory>(i % 6),
                       i % 2 ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max(),
                       static_cast<std::int32_t>(i), kLoadTime + std::chrono::nanoseconds(i * 1001)});
  // A list of none and a list of one are included because separators and line breaks are easiest
  // to get wrong there.
  for (const auto& list : {entries, std::vector<LexiconEntry>{}, std::vector<LexiconEntry>{entries[1]}}) {
    EXPECT_EQ(serialize_lexicon(list), json_dump(lexicon_entries_to_json(list), 2));
    EXPECT_EQ(lexicon_entries_text(list), json_dump(lexicon_entries_to_json(list)));
  }
}

TEST(LexiconFile, CreatedAtText) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> normalised;  // nullopt: rejected
  };
  // Times come out in UTC with 0, 3, 6 or 9 decimals, so seven digits are padded to nine. 20:30 at
  // offset -05:30 is 02:00 on the next day. A 64-bit count of nanoseconds from 1970 reaches only
  // from September 1677 to April 2262, so years outside are rejected instead of wrapping round.
  const Case cases[] = {
      {"whole seconds", "2024-05-01T00:00:00Z", "2024-05-01T00:00:00Z"},
      {"milliseconds", "2024-05-01T00:00:00.120Z", "2024-05-01T00:00:00.120Z"},
      {"microseconds", "2024-05-01T00:00:00.000120Z", "2024-05-01T00:00:00.000120Z"},
      {"hundreds of nanoseconds", "2024-05-01T00:00:00.1234567Z", "2024-05-01T00:00:00.123456700Z"},
      {"positive offset", "2024-05-01T08:00:00+08:00", "2024-05-01T00:00:00Z"},
      {"negative offset crosses a day", "2024-12-31T20:30:00-05:30", "2025-01-01T02:00:00Z"},
      {"lower-case separators", "2024-05-01t00:00:00z", "2024-05-01T00:00:00Z"},
      {"no zone", "2024-05-01T00:00:00", std::nullopt},
      {"bad day", "2024-02-30T00:00:00Z", std::nullopt},
      {"empty fraction", "2024-05-01T00:00:00.Z", std::nullopt},
      {"date only", "2024-05-01", std::nullopt},
      {"earliest representable year", "1677-09-22T00:00:00Z", "1677-09-22T00:00:00Z"},
      {"year before nanoseconds reach", "1012-05-01T00:00:00Z", std::nullopt},
      {"year after nanoseconds reach", "2300-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_created_at(c.text);
    ASSERT_EQ(parsed.has_value(), c.normalised.has_value());
    if (parsed) {
      EXPECT_EQ(format_created_at(*parsed), *c.normalised);
    }
  }
}

TEST(LexiconCategory, LabelsRoundTripExactly) {
  // The six enum values run from 0 to 5, and each label must lead back to its own category.
  for (int i = 0; i < 6; ++i) {
    auto c = static_cast<LexiconCategory>(i);
    EXPECT_EQ(category_from_label(category_label(c)), c);
  }
  // One leading space is enough for a refusal. The error must quote the rejected text and also
  // name a valid label.
  auto rejected = category_from_label(" 人名/称呼");
  ASSERT_FALSE(rejected);
  EXPECT_NE(rejected.error().find(" 人名/称呼"), std::string::npos);
  EXPECT_NE(rejected.error().find("纠错自学习"), std::string::npos);
}

TEST(LexiconFile, SaveGoesThroughAUniqueTemporaryWhenTheFixedOneIsBlocked) {
  TempDir dir;
  std::filesystem::create_directories(dir / "lexicon.json.tmp");  // blocks the temporary
  // The test itself never creates data, yet the listing below expects it: the missing folder in
  // the path has to be made before the file can be written.
  LexiconStore store(dir / "data" / ".." / "lexicon.json");
  store.replace_entries(default_lexicon_entries());
  EXPECT_TRUE(save_lexicon(store));
  EXPECT_EQ(read_text(dir / "lexicon.json"), serialize_lexicon(store.entries()));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted. The exact list also proves
  // that the other temporary file was not left behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"data", "lexicon.json", "lexicon.json.tmp"}));
}

// A folder named lexicon.json can be neither read nor copied: the defaults serve in memory
// and nothing is ever written in its place.
TEST(LexiconFile, FolderInPlaceOfTheFileGetsNothingWritten) {
  TempDir dir;
  // The inner folder makes it visible if anything emptied or replaced the outer one.
  std::filesystem::create_directories(dir / "lexicon.json" / "keep");
  LexiconStore store(dir / "lexicon.json");
  EXPECT_EQ(load_lexicon(store, kLoadTime), LexiconLoadOutcome::DefaultsUnreadable);
  EXPECT_EQ(terms_of(store.entries()), (std::vector<std::string>{"DeepSeek", "Vocalith"}));
  EXPECT_FALSE(save_lexicon(store));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // The full listing shows that no backup and no temporary file was left next to the folder.
  EXPECT_EQ(names, (std::vector<std::string>{"lexicon.json"}));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "lexicon.json" / "keep"));
}

// An unusable lexicon.json whose copy cannot be made (a full disk) is the user's only copy:
// saves wait until the copy succeeds, then go ahead. A folder at the copy's name is passed over.
TEST(LexiconFile, SavesWaitForTheBackupOfAnUnusableFile) {
  TempDir dir;
  vl::test::SmallDisk disk(dir / "data");
  const auto path = disk.path() / "lexicon.json";
  // The content is broken JSON padded with spaces, so that a second copy of it is too large for
  // the space left.
  const std::string broken = "[{" + std::string(disk.is_tmpfs() ? 400 << 10 : 3 << 20, ' ');
  write_text(path, broken);
  // On tmpfs the filler takes another 500 KiB; removing it later is what makes room for the copy.
  if (disk.is_tmpfs()) write_text(disk.path() / "filler", std::string(500 << 10, 'f'));
  // A folder with something in it occupies the first backup name, so the copy has to go to the
  // numbered name checked below.
  std::filesystem::create_directories(disk.path() / "lexicon.corrupt.bak.json" / "block");
  LexiconStore store(path);
  disk.run([&] {
    EXPECT_EQ(load_lexicon(store, kLoadTime), LexiconLoadOutcome::DefaultsCorrupt);
    // The store holds usable defaults by now, but writing them would destroy the only copy of the
    // user's text, so the save must refuse.
    EXPECT_FALSE(save_lexicon(store));
    return 0;
  });
  EXPECT_EQ(read_text(path), broken);

  std::filesystem::remove(disk.path() / "filler");
  // The save first makes the copy that was still owed and only then replaces the file. Both are
  // checked: the broken text under the numbered name, the entries in lexicon.json.
  EXPECT_TRUE(save_lexicon(store));
  EXPECT_EQ(read_text(disk.path() / "lexicon.corrupt.bak.1.json"), broken);
  EXPECT_EQ(read_text(path), serialize_lexicon(store.entries()));
}

TEST(LexiconFile, DefaultsAreFreshEachTime) {
  const auto a = default_lexicon_entries();
  const auto b = default_lexicon_entries();
  ASSERT_EQ(a.size(), 2u);
  // The ids are made anew on each call, so two stores that both start from the defaults do not
  // share ids.
  EXPECT_NE(a[0].id, b[0].id);
  // An id in the usual UUID form has 32 hex digits and 4 hyphens; position 14 is the first digit
  // of the third group, which holds the version.
  EXPECT_EQ(a[0].id.size(), 36u);
  EXPECT_EQ(a[0].id[14], '4');  // version 4
  EXPECT_EQ(a[0].aliases, (std::vector<std::string>{"迪普西克", "deep seek"}));
  EXPECT_EQ(a[0].phonetic_key, "deepseek");
  EXPECT_EQ(a[1].phonetic_key, "vocalith");
}

}  // namespace
}  // namespace vl::lexicon
