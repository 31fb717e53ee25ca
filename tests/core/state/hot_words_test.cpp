/*
 * Checks how rank_hot_words builds its list from three inputs: context text, clipboard and
 * lexicon. The first two tests pass a context alone, so the words come from the text itself. The
 * later ones pass lexicon entries, first to check scoring against the context, then the size caps
 * with a clipboard word on top.
 */
#include "core/state/hot_words.hpp"

#include <gtest/gtest.h>

namespace {

using vl::lexicon::LexiconEntry;
using vl::state::rank_hot_words;
using Words = std::vector<std::string>;

LexiconEntry entry(std::string term, int weight = 5, int hits = 0) {
  LexiconEntry e;
  e.term = std::move(term);
  e.weight = weight;
  e.hit_count = hits;
  return e;
}

// In the first row the match on Visual takes the space that Studio would need before it, so Studio
// is skipped; Code still has a free space in front and is found.
TEST(HotWords, ContextWordsInOrder) {
  struct Case {
    const char* name;
    std::string context;
    Words expected;
  } cases[] = {
      {"window title: a consumed separator hides the next word", "Visual Studio Code - README.md", {"Visual", "Code", "README"}},
      {"two acronyms share one separator", "NBA MVP", {"NBA"}},
      {"function words in any case", "The  When  BEFORE  Kubernetes", {"Kubernetes"}},
      {"case-only duplicates: the first wins", "Vocalith VOCALITH vocalith", {"Vocalith"}},
      {"too short or touching letters", "aB Xy abCDE", {}},
      {"capital then 15 more", "Abcdefghijklmnop", {"Abcdefghijklmnop"}},
      {"empty context", "", {}},
      {"ill-formed bytes do not stop the walk", "Ab\xff GitHub", {"GitHub"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rank_hot_words(c.context, "", {}), c.expected) << c.name;
}

// Double spaces give each word a separator of its own. The rejected words still use up the limit:
// Alpha is match 12 and Beta would be 13.
TEST(HotWords, OnlyTheFirstTwelveMatchesAreLookedAt) {
  std::string context;
  for (int i = 0; i < 11; ++i) context += "The  ";  // eleven rejected matches
  context += "Alpha  Beta";
  EXPECT_EQ(rank_hot_words(context, "", {}), (Words{"Alpha"}));
}

TEST(HotWords, LexiconOrderByPresenceWeightAndHits) {
  // 丙 would score 90 and the 25-character term 990, so both would outrank 甲方案 if their length did
  // not rule them out.
  std::vector<LexiconEntry> lexicon{
      entry("甲方案", 5, 20),  // 50 + 35 = 85
      entry("乙项目", 5, 0),   // 100 (in the title) + 50 = 150
      entry("丙", 9, 0),       // one character: never a hot word
      entry("丁计划", 5, 18),  // 85, after 甲方案 by store order
      entry("戊系统", 6, 0),   // 60
      entry("abcdefghijklmnopqrstuvwxy", 99, 0),  // 25 characters: never
  };
  EXPECT_EQ(rank_hot_words("editor 乙项目 - 笔记", "", lexicon), (Words{"乙项目", "甲方案", "丁计划", "戊系统"}));
}

TEST(HotWords, CapsAt64FromTheLexiconAnd65WithTheClipboard) {
  std::vector<LexiconEntry> lexicon;
  for (int i = 0; i < 70; ++i) lexicon.push_back(entry("词条" + std::to_string(i)));
  struct Case {
    const char* name;
    std::string clipboard;
    std::size_t size;
  } cases[] = {
      {"a ten-letter snippet makes 65", "Kubernetes", 65},
      {"a snippet with a space is not added", "two words", 64},
      {"fifteen characters is too long", "abcdefghijklmno", 64},
      {"already in the list in another case", "词条0", 64},
      {"one character", "k", 64},
  };
  for (const auto& c : cases) {
    auto words = rank_hot_words("", c.clipboard, lexicon);
    EXPECT_EQ(words.size(), c.size) << c.name;
    // Index 63 is the last lexicon word in each row: equal scores keep store order, and an added
    // clipboard word goes behind it at index 64.
    EXPECT_EQ(words[63], "词条63") << c.name;
  }
  EXPECT_EQ(rank_hot_words("", "KUBERNETES", {entry("kubernetes")}), (Words{"kubernetes"}))
      << "the clipboard stage compares ASCII letters without case";
}

}  // namespace
