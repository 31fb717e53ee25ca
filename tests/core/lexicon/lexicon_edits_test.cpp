/*
 * Runs the edits of the lexicon against a real store and compares both the list in memory and the
 * file on disk. Candidates are merged in batches, single terms are upserted, and entries are
 * updated or removed by id; a repeated term strengthens or folds into the entry that has it
 * instead of adding a second one. A Fixture puts the starting entries in memory without saving, so
 * a file that appears afterwards was written by the edit under test. Lists are compared through
 * summary, which turns each entry into one line of text but leaves out ids and phonetic keys.
 */
#include "core/lexicon/lexicon_edits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "core/lexicon/lexicon_import.hpp"
#include "core/lexicon/phonetic.hpp"
#include "core/lexicon/test_util.hpp"

namespace vl::lexicon {
namespace {
using test::read_text;
using test::TempDir;
using C = LexiconCategory;

LexiconEntry entry(std::string id, std::string term, std::vector<std::string> aliases,
                   std::int32_t weight, C category = C::ProjectTech, std::int32_t hits = 0) {
  LexiconEntry e;
  e.id = std::move(id);
  // The key must be made before the next line moves term away; afterwards the string would no
  // longer reliably hold the text.
  e.phonetic_key = phonetic_key(term);
  e.term = std::move(term);
  e.aliases = std::move(aliases);
  e.weight = weight;
  e.category = category;
  e.hit_count = hits;
  return e;
}

// "term w<weight> c<category> h<hits> [a|b]" per entry, in list order.
std::vector<std::string> summary(const std::vector<LexiconEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    // The category is printed as its enum number, so in the expected lines c0 is Person, c1
    // ProjectTech, c3 Memo and c5 LearnedCorrection.
    std::string s = e.term + " w" + std::to_string(e.weight) + " c" +
                    std::to_string(static_cast<int>(e.category)) + " h" +
                    std::to_string(e.hit_count) + " [";
    for (size_t i = 0; i < e.aliases.size(); ++i) s += (i ? "|" : "") + e.aliases[i];
    out.push_back(s + "]");
  }
  return out;
}

const std::vector<LexiconEntry> kStart = {
    entry("d", "DeepSeek", {"迪普西克", "deep seek"}, 5),
    entry("v", "Vocalith", {"voca lith"}, 5),
};

// dir is declared before store because the store's path is built from it, and members are
// destroyed in reverse order, so the folder outlives the store.
struct Fixture {
  TempDir dir;
  LexiconStore store{dir / "lexicon.json"};
  // This only fills the memory. The update test relies on that when it expects no lexicon.json
  // after a refused edit.
  explicit Fixture(std::vector<LexiconEntry> entries) { store.replace_entries(std::move(entries)); }
  // The file holds exactly what the store holds.
  void expect_saved() const {
    EXPECT_EQ(read_text(dir / "lexicon.json"), serialize_lexicon(store.entries()));
  }
};

TEST(LexiconMerge, Cases) {
  // Merging takes terms of 2 to 36 characters, so t37 is one over the limit and t36 is exactly on
  // it.
  const std::string t37(37, 'x');
  const std::string t36(36, 'y');
  struct Case {
    const char* name;
    std::vector<LexiconEntry> start;
    std::vector<LexiconCandidate> candidates;
    std::size_t created;
    std::vector<std::string> after;
  };
  // A new term starts at weight 2 and each further sighting adds 1, so Foo, foo and FOO in one
  // batch give one entry of weight 4 that keeps the first spelling and category. Reinforcing an
  // entry sorts its aliases by bytes and drops blanks and the term itself: " deepseek " vanishes
  // while ds stays. A new entry does keep an alias equal to its term, as 张三 shows.
  const Case cases[] = {
      {"known term reinforced, ASCII case ignored",
       kStart,
       {{"DEEPSEEK", {"ds", " deepseek ", ""}, C::Memo}},
       0,
       {"DeepSeek w6 c1 h0 [deep seek|ds|迪普西克]", "Vocalith w5 c1 h0 [voca lith]"}},
      {"new terms appended after heavier ones, lengths 2 to 36",
       kStart,
       {{"x", {}, C::Memo},
        {t37, {}, C::Memo},
        {" 张三\u3000", {" a ", "", "张三"}, C::Person},
        {t36, {}, C::Memo}},
       2,
       {"DeepSeek w5 c1 h0 [迪普西克|deep seek]", "Vocalith w5 c1 h0 [voca lith]",
        "张三 w2 c0 h0 [a|张三]", t36 + " w2 c3 h0 []"}},
      {"repeat in one batch folds into the new entry",
       {},
       {{"Foo", {"f1"}, C::Memo}, {"foo", {"f2"}, C::Person}, {"FOO", {}, C::Memo}},
       1,
       {"Foo w4 c3 h0 [f1|f2]"}},
      {"sorted by weight after every batch, stable",
       {entry("a", "Light", {}, 1), entry("b", "Heavy", {}, 9), entry("c", "Mid", {}, 1)},
       {},
       0,
       {"Heavy w9 c1 h0 []", "Light w1 c1 h0 []", "Mid w1 c1 h0 []"}},
      {"two entries of one term: the first is reinforced",
       {entry("a", "Alpha", {}, 3), entry("b", "ALPHA", {}, 3)},
       {{"alpha", {"x"}, C::Memo}},
       0,
       {"Alpha w4 c1 h0 [x]", "ALPHA w3 c1 h0 []"}},
      {"weight saturates instead of wrapping",
       {entry("m", "Max", {}, std::numeric_limits<std::int32_t>::max())},
       {{"max", {}, C::Memo}},
       0,
       {"Max w2147483647 c1 h0 []"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.start);
    EXPECT_EQ(merge_lexicon_candidates(f.store, c.candidates), c.created);
    EXPECT_EQ(summary(f.store.entries()), c.after);
    // A save is expected after every merge, even one that created nothing or had no candidates.
    f.expect_saved();
  }
}

// The lexicon's size is bounded: a full one still reinforces what it holds, adds nothing,
// and the import says how many new terms it could not take.
TEST(LexiconCapacity, AFullLexiconReinforcesButAddsNothing) {
  std::vector<LexiconEntry> start;
  start.reserve(kMaxLexiconEntries - 1);
  // The list is filled to one below the limit, so exactly one slot is free for the import that
  // follows.
  for (std::size_t i = 0; i + 1 < kMaxLexiconEntries; ++i)
    start.push_back(entry(std::to_string(i), "t" + std::to_string(i), {}, 1));
  Fixture f(std::move(start));
  const auto result = bulk_import_lexicon_lines(f.store, "Alpha,Beta,T5,Gamma", C::Memo);
  // Alpha takes the last slot, Beta and Gamma are turned away, and T5 only reinforces t5. That
  // makes one term added and two reported as not imported.
  EXPECT_EQ(result.added, 1u);
  EXPECT_EQ(result.banner, "直接批量导入 1 个词条（词库已满 200000 条，另有 2 个新词未导入，请先删除不用的词条）");
  auto entries = f.store.entries();
  ASSERT_EQ(entries.size(), kMaxLexiconEntries);
  // t5 rose from 1 to 2 and Alpha came in at 2. Their tie keeps list order, so the older t5 stands
  // first, ahead of the entries still at weight 1.
  EXPECT_EQ(summary({entries[0], entries[1]}), (std::vector<std::string>{"t5 w2 c1 h0 []", "Alpha w2 c3 h0 []"}));

  // The return value tells whether the term is now held: false for a new term with no room, true
  // for an existing one that only gains an alias.
  EXPECT_FALSE(upsert_lexicon_term(f.store, "Delta", {}, C::Person, 8));
  EXPECT_TRUE(upsert_lexicon_term(f.store, "t7", {"tee"}, C::Person, 8));
  entries = f.store.entries();
  EXPECT_EQ(entries.size(), kMaxLexiconEntries);
  const auto t7 = std::find_if(entries.begin(), entries.end(), [](const LexiconEntry& e) { return e.term == "t7"; });
  ASSERT_NE(t7, entries.end());
  EXPECT_EQ(t7->aliases, std::vector<std::string>{"tee"});
}

TEST(LexiconUpsert, Cases) {
  const std::string t37(37, 'z');
  struct Case {
    const char* name;
    std::string term;
    std::vector<std::string> aliases;
    C category;
    std::int32_t weight;
    std::vector<std::string> after;
  };
  // Unlike a merge, an upsert puts a new term at the front with the weight it is given, accepts 37
  // characters and drops an alias equal to the term. For a term already present the larger weight
  // wins (5 against 2 stays 5, 5 against 9 becomes 9) and the old category stays.
  const Case cases[] = {
      {"one character ignored",
       " x ",
       {"y"},
       C::Memo,
       9,
       {"DeepSeek w5 c1 h0 [迪普西克|deep seek]", "Vocalith w5 c1 h0 [voca lith]"}},
      {"new term goes to the front, 37 characters allowed",
       t37,
       {" a ", "", t37},
       C::LearnedCorrection,
       8,
       {t37 + " w8 c5 h0 [a]", "DeepSeek w5 c1 h0 [迪普西克|deep seek]",
        "Vocalith w5 c1 h0 [voca lith]"}},
      {"lower weight kept higher, category kept",
       "vocalith",
       {"沃卡利", "VOCALITH"},
       C::Memo,
       2,
       {"DeepSeek w5 c1 h0 [迪普西克|deep seek]", "Vocalith w5 c1 h0 [voca lith|沃卡利]"}},
      {"higher weight raises",
       "DeepSeek",
       {"深度求索"},
       C::Memo,
       9,
       {"DeepSeek w9 c1 h0 [deep seek|深度求索|迪普西克]", "Vocalith w5 c1 h0 [voca lith]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(kStart);
    upsert_lexicon_term(f.store, c.term, c.aliases, c.category, c.weight);
    EXPECT_EQ(summary(f.store.entries()), c.after);
  }
}

TEST(LexiconUpdate, Cases) {
  // Foo Bar and foobar differ by a space, so they count as two terms; renaming the first to FOOBAR
  // is what makes them collide.
  const std::vector<LexiconEntry> start = {
      entry("a", "Foo Bar", {"zz", "fb"}, 5, C::ProjectTech, 3),
      entry("b", "foobar", {"old"}, 7, C::Person, 4),
      entry("c", "Baz", {}, 1),
  };
  struct Case {
    const char* name;
    std::string id;
    std::string term;
    std::vector<std::string> aliases;
    C category;
    std::int32_t weight;
    bool changed;
    std::vector<std::string> after;
  };
  // An update replaces the aliases, category and weight, so a weight may fall, as from 7 to 1, but
  // the hit count stays. A rename adds the old term as an alias unless only capitals changed or
  // the list already has it. When the new term belongs to another entry, that entry survives with
  // its own spelling, the larger weight (7 over 2) and hit count 4, not the sum 7; zz and fb are
  // gone because the edit's list had replaced them.
  const Case cases[] = {
      {"rename remembers the old term",
       "c",
       " Qux ",
       {"b2", " ", "a1", "a1", "qux"},
       C::Memo,
       2,
       true,
       {"Foo Bar w5 c1 h3 [zz|fb]", "foobar w7 c0 h4 [old]", "Qux w2 c3 h0 [Baz|a1|b2]"}},
      {"capitalisation only: no alias",
       "b",
       "FooBar",
       {},
       C::Person,
       1,
       true,
       {"Foo Bar w5 c1 h3 [zz|fb]", "FooBar w1 c0 h4 []", "Baz w1 c1 h0 []"}},
      {"old term already an alias is not doubled",
       "c",
       "Quux",
       {"BAZ"},
       C::Memo,
       1,
       true,
       {"Foo Bar w5 c1 h3 [zz|fb]", "foobar w7 c0 h4 [old]", "Quux w1 c3 h0 [BAZ]"}},
      {"onto another entry's term folds into it",
       "a",
       "FOOBAR",
       {"x"},
       C::Memo,
       2,
       true,
       {"foobar w7 c3 h4 [Foo Bar|old|x]", "Baz w1 c1 h0 []"}},
      {"unknown id changes nothing",
       "nope",
       "Whatever",
       {},
       C::Memo,
       1,
       false,
       {"Foo Bar w5 c1 h3 [zz|fb]", "foobar w7 c0 h4 [old]", "Baz w1 c1 h0 []"}},
      {"blank new term changes nothing",
       "a",
       " \u3000",
       {},
       C::Memo,
       1,
       false,
       {"Foo Bar w5 c1 h3 [zz|fb]", "foobar w7 c0 h4 [old]", "Baz w1 c1 h0 []"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(start);
    EXPECT_EQ(update_lexicon_entry(f.store, c.id, c.term, c.aliases, c.category, c.weight),
              c.changed);
    EXPECT_EQ(summary(f.store.entries()), c.after);
    // A refused update must not save either, so the file exists only when something changed.
    EXPECT_EQ(std::filesystem::exists(f.dir / "lexicon.json"), c.changed);
  }
}

// An entry's aliases stay within their bounds however they arrive: repeated upserts of one
// term, learnt corrections, a fold of two entries. The oldest aliases are the ones kept.
TEST(LexiconAliases, RepeatedMergesStayWithinTheEntrysBounds) {
  // Every number used here has four digits, so padding with bytes - 4 letters makes each alias
  // exactly the asked length. The numbers also keep the aliases distinct, so removing duplicates
  // cannot hide a missing bound.
  auto words = [](int from, int n, std::size_t bytes) {
    std::vector<std::string> out;
    for (int i = from; i < from + n; ++i) out.push_back(std::to_string(i) + std::string(bytes - 4, 'x'));
    return out;
  };
  struct Case {
    const char* name;
    std::size_t alias_bytes;
    std::size_t kept;
  };
  const Case cases[] = {
      {"by count", 8, kMaxEntryAliases},
      {"by bytes", 1000, kMaxEntryAliasBytes / 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({});
    // Ten rounds of 40 offer 400 different aliases, far more than one entry may keep.
    for (int round = 0; round < 10; ++round)
      upsert_lexicon_term(f.store, "Vocalith", words(1000 + round * 40, 40, c.alias_bytes), C::Memo, 5);
    const auto kept = f.store.entries().at(0).aliases;
    EXPECT_EQ(kept.size(), c.kept);
    EXPECT_EQ(kept.front(), words(1000, 1, c.alias_bytes)[0]);
    Fixture folded({entry("a", "Foo", words(1000, 60, c.alias_bytes), 5),
                    entry("b", "Bar", words(2000, 60, c.alias_bytes), 5)});
    // Foo is already the term of entry a, so this rename folds b into a and brings two long alias
    // lists together.
    update_lexicon_entry(folded.store, "b", "Foo", words(2000, 60, c.alias_bytes), C::Memo, 5);
    EXPECT_LE(folded.store.entries().at(0).aliases.size(), c.kept);
    f.expect_saved();
  }
}

TEST(LexiconUpdate, KeepsIdentityAndRecomputesKey) {
  Fixture f({entry("a", "Foo", {}, 5), entry("b", "上海", {}, 5)});
  update_lexicon_entry(f.store, "a", "北京", {}, C::Memo, 5);
  const auto entries = f.store.entries();
  EXPECT_EQ(entries[0].id, "a");
  EXPECT_EQ(entries[0].phonetic_key, "beijing");
  update_lexicon_entry(f.store, "b", "北京", {}, C::Memo, 5);  // folds b into a
  ASSERT_EQ(f.store.entries().size(), 1u);
  EXPECT_EQ(f.store.entries()[0].id, "a");
  // Both former names survive as aliases: Foo from the first rename of a, and 上海 from the entry
  // folded into it.
  EXPECT_EQ(f.store.entries()[0].aliases, (std::vector<std::string>{"Foo", "上海"}));
  f.expect_saved();
}

TEST(LexiconRemove, RemovesExactIdsAndSaves) {
  Fixture f({entry("a", "One", {}, 1), entry("b", "Two", {}, 1), entry("c", "Three", {}, 1)});
  // Ids are matched exactly: C does not remove c, the unknown zz is ignored, and the result counts
  // the entries really removed.
  EXPECT_EQ(remove_lexicon_entries(f.store, {"a", "C", "c", "zz"}), 2u);
  EXPECT_EQ(summary(f.store.entries()), (std::vector<std::string>{"Two w1 c1 h0 []"}));
  f.expect_saved();
}

TEST(LexiconSave, ConcurrentEditsLeaveTheNewestListOnDisk) {
  Fixture f({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 10; ++i)
        upsert_lexicon_term(f.store, "term" + std::to_string(t * 100 + i), {}, C::Memo, 5);
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(f.store.entries().size(), 40u);
  // If a thread could write an older list after a newer one had been saved, the file would now
  // lack terms that the store holds.
  f.expect_saved();
}

}  // namespace
}  // namespace vl::lexicon
