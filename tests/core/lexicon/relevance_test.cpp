/*
 * Pins which lexicon entries are chosen for a transcript and in what order. One table fixes the
 * score of a single entry; the selection tests then show the stages built on such scores: the best
 * matches, then heavy pinned entries, then filling up to ten. The store test runs the same
 * selection through LexiconStore and expects the same answer after each edit. The last test holds
 * SubstringIndex to the results of std::string::find.
 */
#include "core/lexicon/relevance.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/lexicon/phonetic.hpp"
#include "core/lexicon/test_util.hpp"

namespace vl::lexicon {
namespace {
using test::terms_of;

// The id and the phonetic key are both made from term, so they must be set before term is moved
// away. Passing "" as the key stores an empty key, while leaving it out computes one.
LexiconEntry entry(std::string term, std::vector<std::string> aliases, std::int32_t weight,
                   std::optional<std::string> key = std::nullopt) {
  LexiconEntry e;
  e.id = "id-" + term;
  e.phonetic_key = key ? *key : phonetic_key(term);
  e.term = std::move(term);
  e.aliases = std::move(aliases);
  e.weight = weight;
  return e;
}

// A score is a sum: 140 for each alias found, 85 for the term, 110 for the phonetic key, and four
// times the weight up to 40. For the first row that is 140 + 110 + 8 * 4 = 282. Weaker matches by
// sound bring 105, 98 or 58 instead of the 110, and the window title brings 70.
TEST(Relevance, ScoringTable) {
  struct Case {
    const char* name;
    LexiconEntry entry;
    std::string transcript;
    std::string title;
    std::optional<long long> score;  // nullopt: not a candidate
  };
  // The fuzzy key of 策略 is "cenüe", six bytes long. Dropping two bytes would cut ü in half, so the
  // whole letter goes and "cen" is left, which 岑 matches for 58. In the row with weight -35, the
  // alias brings 140 and the weight takes 140 away.
  const Case cases[] = {
      {"alias and phonetic key, weight 8", entry("DeepSeek", {"deep seek"}, 8), "deep seek 很好用",
       "", 140 + 110 + 32},
      {"term and phonetic key, upper case in the transcript", entry("deepseek", {}, 5),
       "I use DEEPSEEK daily", "", 85 + 110 + 20},
      {"fuzzy key of the term", entry("张三", {}, 5), "脏三来了", "", 98 + 20},
      {"fuzzy key shortened by two bytes", entry("上海市", {}, 5), "在上海", "", 58 + 20},
      {"shortening never splits ü", entry("策略", {}, 5), "岑", "", 58 + 20},
      {"fuzzy key of an alias", entry("DeepSeek", {"迪普西克"}, 0), "迪普稀客", "", 105},
      {"every matching alias counts", entry("DeepSeek", {"deep", "seek", ""}, 0), "deep seek", "",
       140 + 140 + 110},
      {"short key falls back, empty alias adds nothing", entry("ab", {""}, 1), "xab", "", 85 + 4},
      {"window title alone", entry("Vocalith", {}, 5), "你好", "Vocalith - Editor", 70 + 20},
      {"nothing matches, heavy weight", entry("Vocalith", {}, 10), "你好", "", std::nullopt},
      {"a match that the weight brings to exactly 0 stays a candidate", entry("Foo", {"bar"}, -35), "bar", "",
       0},
      {"bonus capped at 40 without overflow",
       entry("Vocalith", {}, std::numeric_limits<std::int32_t>::max()), "vocalith", "",
       85 + 110 + 40},
      {"negative weight lowers the score", entry("Vocalith", {}, -5), "vocalith", "",
       85 + 110 - 20},
      {"unicode lower-casing", entry("ÉCOLE", {}, 0, ""), "école", "", 85 + 98},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are optionals, so a score of 0 stays distinct from nullopt.
    EXPECT_EQ(relevance_score(c.entry, transcript_keys(c.transcript, c.title)), c.score);
  }
}

TEST(Relevance, Selection) {
  std::vector<LexiconEntry> thirty_matching_twelve_pinned;
  for (int i = 0; i < 30; ++i)
    thirty_matching_twelve_pinned.push_back(entry(fmt::format("hit{:02}", i), {}, 1));
  // Weights alternate between 9 and 10, so the order by weight differs from store order: the odd
  // pins come before the even ones.
  for (int i = 0; i < 12; ++i)
    thirty_matching_twelve_pinned.push_back(entry(fmt::format("pin{:02}", i), {}, 9 + i % 2));
  std::string transcript;
  for (int i = 0; i < 30; ++i) transcript += fmt::format("hit{:02} ", i);

  std::vector<std::string> expected_26;
  // The thirty hits score alike, so store order decides and hit00 to hit15 take the 16 places.
  for (int i = 0; i < 16; ++i) expected_26.push_back(fmt::format("hit{:02}", i));
  for (int i = 1; i < 12; i += 2) expected_26.push_back(fmt::format("pin{:02}", i));  // weight 10
  for (int i = 0; i < 12; i += 2) {
    // The 16 hits and the six pins of weight 10 leave four places, which go to pin00, pin02, pin04
    // and pin06.
    if (expected_26.size() < 26) expected_26.push_back(fmt::format("pin{:02}", i));
  }

  std::vector<LexiconEntry> fifteen_light;
  std::vector<std::string> heaviest_ten;
  for (int i = 0; i < 15; ++i)
    fifteen_light.push_back(entry(fmt::format("light{:02}", i), {}, i % 5));
  // Entries of weight w sit at w, w + 5 and w + 10. Weights 4, 3 and 2 give nine terms, starting
  // 04, 09, 14, and light01 is the tenth.
  for (int w = 4; w >= 0 && heaviest_ten.size() < 10; --w)
    for (int i = w; i < 15 && heaviest_ten.size() < 10; i += 5)
      heaviest_ten.push_back(fmt::format("light{:02}", i));

  struct Case {
    const char* name;
    std::vector<LexiconEntry> entries;
    std::string transcript;
    std::vector<std::string> selected;
  };
  // An empty transcript selects nothing, even with an entry of weight 9, whereas a transcript that
  // merely matches nothing still gets the filling.
  const Case cases[] = {
      {"empty lexicon", {}, "anything", {}},
      {"empty transcript", {entry("Foo", {}, 9)}, "", {}},
      {"filling takes light entries that match nothing",
       {entry("Aaa", {}, 2), entry("Bbb", {}, 2), entry("Ccc", {}, 3)},
       "你好",
       {"Ccc", "Aaa", "Bbb"}},
      {"filling stops at 10, heaviest first", fifteen_light, "你好", heaviest_ten},
      {"pinned entry enters without a match, after the scored ones",
       {entry("Light", {}, 1), entry("Heavy", {}, 10), entry("Match", {}, 1)},
       "match",
       {"Match", "Heavy", "Light"}},
      {"a candidate scored 0 still ranks before the filling",
       {entry("Aaa", {}, 8), entry("Zero", {"bar"}, -35), entry("Bbb", {}, 7)},
       "bar",
       {"Zero", "Aaa", "Bbb"}},
      {"equal scores keep store order",
       {entry("Beta", {}, 1), entry("Alpha", {}, 1)},
       "alpha beta",
       {"Beta", "Alpha"}},
      {"best 16 plus pinned, 26 at most", thirty_matching_twelve_pinned, transcript, expected_26},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terms_of(select_relevant_entries(c.transcript, "", c.entries)), c.selected);
  }
}

// The store keeps each entry's derived keys beside it; after every kind of edit its selection
// must be the one computed from the entries themselves.
TEST(Relevance, StoreKeysFollowEveryEdit) {
  LexiconStore store("/nonexistent/lexicon.json");
  store.replace_entries({entry("Alpha", {"阿尔法"}, 3), entry("Beta", {}, 3), entry("Gamma", {"伽马"}, 3)});
  // 贝塔 and delta are spoken here before any entry carries them, so the first two edits each add
  // something that can match.
  const std::string transcript = "alpha 和 贝塔 还有 delta 与 嘎马";
  auto same_as_plain = [&](const char* step) {
    SCOPED_TRACE(step);
    const auto entries = store.entries();
    EXPECT_EQ(terms_of(select_relevant_entries(store, transcript, "")),
              terms_of(select_relevant_entries(transcript, "", entries)));
  };
  same_as_plain("loaded");
  // Only an alias changes: id, term, position and list length stay the same, so none of them can
  // reveal that the derived keys are out of date.
  store.with_write([](std::vector<LexiconEntry>& e) { e[1].aliases.push_back("贝塔"); });
  same_as_plain("alias added in place");
  // Every older entry moves one place, so keys paired by position would belong to a neighbour
  // unless they are rebuilt or moved too.
  store.with_write([](std::vector<LexiconEntry>& e) { e.insert(e.begin(), entry("Delta", {}, 1)); });
  same_as_plain("entry put at the front");
  store.with_write([](std::vector<LexiconEntry>& e) {
    // The list is now Delta, Alpha, Beta, Gamma. Gamma has to be renamed before Alpha is erased,
    // because index 3 lies past the end afterwards.
    e[3].term = "Omega";
    e.erase(e.begin() + 1);
  });
  same_as_plain("term renamed and an entry removed");
  // The comparisons above show only that both forms agree; this fixes an actual answer.
  EXPECT_EQ(terms_of(select_relevant_entries(store, transcript, "")).front(), "Delta");
}

TEST(Relevance, PinnedWalkCountsTakenEntriesAndStopsAtTwelve) {
  std::vector<LexiconEntry> entries = {entry("Match", {}, 20)};
  for (int i = 0; i < 12; ++i) entries.push_back(entry(fmt::format("pin{:02}", i), {}, 9));
  // Match has the best score and also the greatest weight, so it uses up one of the twelve steps
  // of the pinned walk. Filling adds nobody, as the list is already past ten.
  const auto selected = terms_of(select_relevant_entries("match", "", entries));
  ASSERT_EQ(selected.size(), 12u);  // Match, then pinned 00..10; pin11 is the 13th heaviest
  EXPECT_EQ(selected.front(), "Match");
  EXPECT_EQ(selected.back(), "pin10");
}

}  // namespace
}  // namespace vl::lexicon

namespace vl::lexicon {
namespace {

TEST(SubstringIndex, AgreesWithFind) {
  const std::vector<std::string> texts = {"", "a", "ab", "abc", "zhangsanzhang", "北京北井开会"};
  // The needles include near misses: 北井 differs from the opening 北京 only in its last byte, and
  // "会x" begins at the last character but runs past the end. The lone byte \xE4 must be found
  // inside a character, as the search works on bytes.
  const std::vector<std::string> needles = {
      "",   "a",    "ab",   "abc", "zhang", "ngz", "gsanzhang", "zhangsanzhangx",
      "北", "北井", "开会", "会x", "\xE4"};
  for (const auto& text : texts) {
    // The index is built from text, and contains is then given the same text again; the two belong
    // together.
    SubstringIndex index(text);
    for (const auto& needle : needles)
      EXPECT_EQ(index.contains(text, needle), text.find(needle) != std::string::npos)
          << text << " / " << needle;
  }
}

}  // namespace
}  // namespace vl::lexicon
