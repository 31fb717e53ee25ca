#include "core/lexicon/phonetic.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/lexicon/pinyin_table.hpp"

namespace vl::lexicon {
namespace {

TEST(Phonetic, KeysOfTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> tokens;
    std::string key;
    std::string fuzzy;
  };
  const Case cases[] = {
      {"zh initial and ang final", "张三", {"zhang", "san"}, "zhangsan", "zansan"},
      {"l initial", "刘德华", {"liu", "de", "hua"}, "liudehua", "niudehua"},
      {"sh initial", "上海", {"shang", "hai"}, "shanghai", "sanhai"},
      {"l and ong together", "龙", {"long"}, "long", "nun"},
      {"ing final", "星期", {"xing", "qi"}, "xingqi", "xinqi"},
      {"u with diaeresis kept", "绿色", {"lü", "se"}, "lüse", "nüse"},
      {"ascii runs lower-cased", "DeepSeek R1", {"deepseek", "r1"}, "deepseekr1", "deepseekr1"},
      {"hyphen splits runs",
       "GPT-4o 模型",
       {"gpt", "4o", "mo", "xing"},
       "gpt4omoxing",
       "gpt4omoxin"},
      {"non-ascii letter ends run", "café", {"caf"}, "caf", "caf"},
      {"punctuation and slash dropped",
       "项目/技术",
       {"xiang", "mu", "ji", "shu"},
       "xiangmujishu",
       "xianmujisu"},
      {"han ends a latin run",
       "用chatgpt写",
       {"yong", "chatgpt", "xie"},
       "yongchatgptxie",
       "yuncatgptxie"},
      {"latin text folds too", "long shopping", {"long", "shopping"}, "longshopping", "nunsoppin"},
      {"single l folds", "l", {"l"}, "l", "n"},
      {"three-byte ang folds", "ang", {"ang"}, "ang", "an"},
      {"ng keeps its final", "ng", {"ng"}, "ng", "ng"},
      {"default readings",
       "中重行了女嗯〇",
       {"zhong", "zhong", "xing", "le", "nü", "n", "ling"},
       "zhongzhongxinglenünling",
       "zunzunxinnenünnin"},
      {"extension B ideograph", "\U00020000", {"he"}, "he", "he"},
      {"full-width latin is not ascii", "ＡＢ", {}, "", ""},
      {"emoji only", "😀🎉", {}, "", ""},
      {"cyrillic only", "привет", {}, "", ""},
      {"kana and hangul", "かな한글", {}, "", ""},
      {"invalid utf-8 separates",
       "ab\xFF"
       "cd",
       {"ab", "cd"},
       "abcd",
       "abcd"},
      {"empty", "", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_pinyin_syllables(c.text), c.tokens);
    EXPECT_EQ(phonetic_key(c.text), c.key);
    EXPECT_EQ(fuzzy_phonetic_key(c.text), c.fuzzy);
  }
}

TEST(Phonetic, KeysCollideAcrossSegmentationsAndCase) {
  EXPECT_EQ(phonetic_key("xi an"), phonetic_key("xian"));
  EXPECT_EQ(phonetic_key("西安"), phonetic_key("先"));
  EXPECT_EQ(phonetic_key("DeepSeek"), phonetic_key("deepseek"));
}

TEST(PinyinTable, EveryReadingIsPlainPinyin) {
  // [a-zü]+ with ü as its two UTF-8 bytes.
  auto plain = [](std::string_view s) {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] >= 'a' && s[i] <= 'z') continue;
      if (s.substr(i, 2) != "\xC3\xBC") return false;
      ++i;
    }
    return true;
  };
  std::set<std::string_view> seen;
  for (std::size_t i = 1; i <= pinyin_data::kSyllableCount; ++i) {
    EXPECT_TRUE(plain(pinyin_data::kSyllables[i])) << pinyin_data::kSyllables[i];
    seen.insert(pinyin_data::kSyllables[i]);
  }
  EXPECT_EQ(seen.size(), pinyin_data::kSyllableCount);
  EXPECT_GT(pinyin_data::kSyllableCount, 400u);
  EXPECT_LT(pinyin_data::kSyllableCount, 440u);
  EXPECT_EQ(pinyin_reading(U'A'), "");
  EXPECT_EQ(pinyin_reading(U'\u3000'), "");
}

}  // namespace
}  // namespace vl::lexicon
