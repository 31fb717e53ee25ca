/*
 * Offers candidate words one at a time to push_context_hot_word and compares what was kept, in
 * order. The list and the set of seen words carry over between the candidates of a row, which is
 * how duplicates are caught, and start empty for the next row.
 */
#include "audio/engine/context_hot_words.hpp"

#include <gtest/gtest.h>

namespace vl::engine {
namespace {

TEST(ContextHotWords, FilterTable) {
  struct Case {
    const char* name;
    std::vector<std::string> offered;
    std::vector<std::string> kept;
  };
  const std::string twenty_four(24, 'a');
  const std::string twenty_five(25, 'b');
  const Case cases[] = {
      {"trimmed, spaces only rejected", {"  Vocalith \u3000", "   "}, {"Vocalith"}},
      {"two Han characters kept, one rejected", {"北京", "京"}, {"北京"}},
      {"trimming happens before the length is counted", {" \t北京\n ", " 京 "}, {"北京"}},
      {"24 characters kept, 25 rejected", {twenty_four, twenty_five}, {twenty_four}},
      {"24 characters after trimming kept", {"  " + twenty_four + "  "}, {twenty_four}},
      {"Han characters count one each, not by bytes", {"一二三四五六七八九十一二三四五六七八九十一二三四", "一二三四五六七八九十一二三四五六七八九十一二三四五"}, {"一二三四五六七八九十一二三四五六七八九十一二三四"}},
      {"first letter case wins", {"DeepSeek", "deepseek", "DEEPSEEK"}, {"DeepSeek"}},
      {"stop words in any case", {"The", "WHERE", "Before", "theory", "Whereas"}, {"theory", "Whereas"}},
      {"lexicon term after the same context word", {"GitHub", "github"}, {"GitHub"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words;
    std::unordered_set<std::string> seen;
    for (const auto& candidate : c.offered) push_context_hot_word(words, seen, candidate);
    EXPECT_EQ(words, c.kept);
    // A rejected candidate must leave no entry in the set, and words differing only in letter case
    // share one, so both sizes stay equal.
    EXPECT_EQ(seen.size(), words.size());
  }
}

}  // namespace
}  // namespace vl::engine
