/*
 * Compares a text before and after an edit and checks which single correction, if any, is learned
 * from it. find_correction only works out the pair, while learn_corrections_from_edit also offers
 * it to a LexiconStore and reports through the stored flag whether the store took it. The tests
 * that use a store build it in their own temporary folder, so no entries carry over between them.
 * The last test covers the helpers that strip the ends of a term and find a clause end.
 */
#include "core/lexicon/learning.hpp"

#include <gtest/gtest.h>

#include "core/lexicon/test_util.hpp"

namespace vl::lexicon {
namespace {
using test::TempDir;

TEST(Learning, FindsOneSmallCorrection) {
  using Pair = std::optional<LearnedCorrection>;
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    Pair learned;
  };
  // A lone changed character is widened to two: 井 to 京 becomes 北井 to 北京. Between 的 and 了 there is
  // no neighbour to take, so 猫 to 狗 gives nothing. At least half of the text must also stay: four
  // unchanged characters of ten are refused, while five of ten or two of four pass.
  const Case cases[] = {
      {"one character pulls in its left neighbour", "今天我们去北井开会", "今天我们去北京开会",
       LearnedCorrection{"北井", "北京"}},
      {"second syllable of a word", "我们的方按很好", "我们的方案很好",
       LearnedCorrection{"方按", "方案"}},
      {"latin span widens to the whole word", "用chatgbt写代码", "用chatgpt写代码",
       LearnedCorrection{"chatgbt", "chatgpt"}},
      {"function character on the left: right neighbour taken", "我们的琦车很好", "我们的汽车很好",
       LearnedCorrection{"琦车", "汽车"}},
      {"function characters on both sides: single character refused", "这是我的猫了吗",
       "这是我的狗了吗", std::nullopt},
      {"equal texts", "今天我们去北京开会", " 今天我们去北京开会\n", std::nullopt},
      {"too short", "ab", "abc", std::nullopt},
      {"deletion", "我们明天去北京开会", "我们明天去开会", std::nullopt},
      {"version number", "我们用X版本发布", "我们用V2.1版本发布", std::nullopt},
      {"number with unit", "大约几周完成", "大约3天完成", std::nullopt},
      {"percentage", "增长率是五成左右", "增长率是12%左右", std::nullopt},
      {"path", "文件在老目录里面", "文件在/usr/bin里面", std::nullopt},
      {"common word", "我们尅以出发了", "我们可以出发了", std::nullopt},
      {"change across a full stop", "她说好的，明天见面吧", "她说行啊。后天见面吧", std::nullopt},
      {"ten characters with four unchanged", "甲乙丙丁戊己庚辛壬癸", "甲乙子丑寅卯辰巳壬癸",
       std::nullopt},
      {"ten characters with five unchanged", "甲乙丙丁戊己庚辛壬癸", "甲乙丙子丑寅卯辰壬癸",
       LearnedCorrection{"丁戊己庚辛", "子丑寅卯辰"}},
      {"four characters with two unchanged", "甲乙丙丁", "甲戊己丁",
       LearnedCorrection{"乙丙", "戊己"}},
      {"after text is a longer field", "今天我们去北井开会",
       "会议记录：周一安排如下。今天我们去北京开会", LearnedCorrection{"北井", "北京"}},
      {"unchanged before line skipped", "我们去北京开会", "我们去北京开会\n我们去北井开会",
       std::nullopt},
      {"changed line found among others", "标题不变\r\n我们去北井开会", "标题不变\n我们去北京开会",
       LearnedCorrection{"北井", "北京"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_correction(c.before, c.after), c.learned);
  }
}

TEST(Learning, LearnedPairGoesIntoTheLexicon) {
  TempDir dir;
  LexiconStore store(dir / "lexicon.json");
  auto pair = learn_corrections_from_edit(store, "今天我们去北井开会", "今天我们去北京开会");
  ASSERT_TRUE(pair);
  EXPECT_TRUE(pair->stored);
  const auto entries = store.entries();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e.term, "北京");
  EXPECT_EQ(e.aliases, std::vector<std::string>{"北井"});
  EXPECT_EQ(e.category, LexiconCategory::LearnedCorrection);
  EXPECT_EQ(e.weight, 8);
  EXPECT_EQ(e.phonetic_key, "beijing");
  // Equal texts give no pair, so the store must still hold just the entry from the first call.
  EXPECT_FALSE(learn_corrections_from_edit(store, "abc", "abc"));
  EXPECT_EQ(store.entries().size(), 1u);
}

// A full lexicon takes no new term: the pair is reported as found but not kept, and its
// banner says so instead of claiming it was remembered.
TEST(Learning, AFullLexiconKeepsNothingAndSaysSo) {
  TempDir dir;
  LexiconStore store(dir / "lexicon.json");
  store.replace_entries(test::full_lexicon());
  auto pair = learn_corrections_from_edit(store, "今天我们去北井开会", "今天我们去北京开会");
  ASSERT_TRUE(pair);
  EXPECT_FALSE(pair->stored);
  EXPECT_EQ(store.entries().size(), kMaxLexiconEntries);
  // The count alone would not notice a new term that pushed out an old one, so the head of the
  // list is checked too.
  EXPECT_EQ(store.entries().front().term, "t0");
  EXPECT_EQ(learned_but_lexicon_full_text(*pair),
            "⚠️ 词库已满（200000 个词条），纠偏「北井」➔「北京」未能记入，请先删除不用的词条");
}

TEST(Learning, TrimTermEdges) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  // Only the ends are stripped: the comma inside 中，间 and the space inside a b stay, and a text
  // made of nothing but such characters ends up empty.
  const Case cases[] = {
      {"“北京”，", "北京"}, {" (Foo) ", "Foo"},
      {"'a b'", "a b"},     {"（。！？；：、‘’\"\t\r\n）", ""},
      {"中，间", "中，间"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_term_edges(c.text), c.trimmed) << c.text;
  EXPECT_EQ(next_clause_break(U"前后"), std::nullopt);
  // The result is the zero-based position of the break itself, counted in code points because the
  // text is UTF-32.
  EXPECT_EQ(next_clause_break(U"前？后"), 1u);
}

}  // namespace
}  // namespace vl::lexicon
