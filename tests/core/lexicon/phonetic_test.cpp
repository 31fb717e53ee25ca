/*
 * Pins how text becomes three phonetic forms: a list of tokens, a key, and a looser key in which
 * similar sounds meet. Each row of the first table sends one text through all three functions, so
 * their results can be read side by side. The later tests turn to the pinyin table that supplies
 * readings for Han characters, checking first the spelling of its syllables and then the reading
 * picked for single characters. Since those readings feed the keys, a changed reading can change a
 * key as well.
 */
#include "core/lexicon/phonetic.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/lexicon/pinyin_table.hpp"
#include "common/text_util.hpp"

namespace vl::lexicon {
namespace {

// In these rows the key is the tokens joined with nothing between them, and the fuzzy key is the
// same text with sounds folded: zh, ch and sh lose their h, l becomes n, ang and ing lose their g,
// and ong becomes un. So 龙 gives "long" and then "nun", and 刘德华 goes from "liudehua" to
// "niudehua".
TEST(Phonetic, KeysOfTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> tokens;
    std::string key;
    std::string fuzzy;
  };
  // A lone "l" or "ang" still folds, while "ng" stays whole because no a, i or o stands before it.
  // The text with the invalid byte is written as two literals, since "\xFFcd" would be read as one
  // long hex escape.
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
  // "xi an" has two tokens and "xian" has one, yet both join to the same key, so a key cannot tell
  // where a syllable ended.
  EXPECT_EQ(phonetic_key("xi an"), phonetic_key("xian"));
  EXPECT_EQ(phonetic_key("西安"), phonetic_key("先"));
  EXPECT_EQ(phonetic_key("DeepSeek"), phonetic_key("deepseek"));
}

TEST(PinyinTable, EveryReadingIsPlainPinyin) {
  // [a-zü]+ with ü as its two UTF-8 bytes.
  auto plain = [](std::string_view s) {
    // The loop would accept an empty string without looking at anything, so it is refused first.
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] >= 'a' && s[i] <= 'z') continue;
      // At the last byte substr returns a single byte, so a ü cut in half fails the comparison
      // instead of being read past the end.
      if (s.substr(i, 2) != "\xC3\xBC") return false;
      // The loop's own step passes one byte of ü; this passes the other.
      ++i;
    }
    return true;
  };
  std::set<std::string_view> seen;
  // The checked indexes run from 1 to kSyllableCount inclusive, so the array needs one slot more
  // than the count. Slot 0 is not looked at here.
  for (std::size_t i = 1; i <= pinyin_data::kSyllableCount; ++i) {
    EXPECT_TRUE(plain(pinyin_data::kSyllables[i])) << pinyin_data::kSyllables[i];
    seen.insert(pinyin_data::kSyllables[i]);
  }
  // The set compares contents, so a syllable listed twice would leave it smaller than the count.
  EXPECT_EQ(seen.size(), pinyin_data::kSyllableCount);
  EXPECT_GT(pinyin_data::kSyllableCount, 400u);
  EXPECT_LT(pinyin_data::kSyllableCount, 440u);
  // A Latin letter and the ideographic space have no reading, which comes back as an empty string.
  EXPECT_EQ(pinyin_reading(U'A'), "");
  EXPECT_EQ(pinyin_reading(U'\u3000'), "");
}

// Phonetic keys are stored in lexicon.json: a table change silently splits stored keys from
// new ones. This pins the everyday reading of common characters, heteronyms included.
TEST(PinyinTable, CommonCharactersTakeTheirEverydayReading) {
  struct Case {
    const char* character;
    const char* reading;
  };
  const Case cases[] = {
      // Heteronyms whose words usually take another reading than the first one listed.
      {"长", "chang"}, {"地", "di"}, {"弹", "tan"}, {"似", "si"}, {"著", "zhu"}, {"谁", "shui"},
      {"泊", "bo"}, {"拓", "tuo"}, {"茄", "qie"}, {"椎", "zhui"}, {"咳", "ke"}, {"曝", "bao"},
      {"掺", "chan"}, {"長", "chang"}, {"彈", "tan"},
      // Heteronyms already on their everyday reading, and the table's own examples.
      {"中", "zhong"}, {"重", "zhong"}, {"行", "xing"}, {"了", "le"}, {"绿", "l\u00fc"},
      {"女", "n\u00fc"}, {"嗯", "n"}, {"〇", "ling"}, {"的", "de"}, {"得", "de"}, {"着", "zhe"},
      {"和", "he"}, {"为", "wei"}, {"都", "dou"}, {"还", "hai"}, {"会", "hui"}, {"没", "mei"},
      {"便", "bian"}, {"朝", "chao"}, {"调", "diao"}, {"觉", "jue"}, {"角", "jiao"}, {"率", "l\u00fc"},
      {"乐", "le"}, {"差", "cha"}, {"种", "zhong"}, {"相", "xiang"}, {"应", "ying"}, {"数", "shu"},
      {"少", "shao"}, {"好", "hao"}, {"看", "kan"}, {"教", "jiao"}, {"间", "jian"}, {"只", "zhi"},
      {"发", "fa"}, {"干", "gan"}, {"几", "ji"}, {"参", "can"}, {"藏", "cang"}, {"血", "xue"},
      {"给", "gei"}, {"模", "mo"}, {"奇", "qi"}, {"省", "sheng"}, {"传", "chuan"}, {"转", "zhuan"},
      // Ordinary everyday characters.
      {"我", "wo"}, {"你", "ni"}, {"他", "ta"}, {"们", "men"}, {"是", "shi"}, {"在", "zai"},
      {"有", "you"}, {"个", "ge"}, {"这", "zhe"}, {"那", "na"}, {"不", "bu"}, {"一", "yi"},
      {"人", "ren"}, {"大", "da"}, {"上", "shang"}, {"来", "lai"}, {"到", "dao"}, {"时", "shi"},
      {"说", "shuo"}, {"要", "yao"}, {"去", "qu"}, {"能", "neng"}, {"对", "dui"}, {"下", "xia"},
      {"生", "sheng"}, {"年", "nian"}, {"出", "chu"}, {"就", "jiu"}, {"也", "ye"}, {"开", "kai"},
      {"学", "xue"}, {"家", "jia"}, {"可", "ke"}, {"以", "yi"}, {"后", "hou"}, {"天", "tian"},
      {"明", "ming"}, {"点", "dian"}, {"字", "zi"}, {"型", "xing"}, {"语", "yu"}, {"音", "yin"},
      {"识", "shi"}, {"别", "bie"}, {"词", "ci"}, {"典", "dian"}, {"项", "xiang"}, {"目", "mu"},
  };
  for (const auto& c : cases) {
    const std::u32string character = decode_utf8(c.character);
    // A failure here ends the whole test, so character[0] is not read from an empty string. A
    // wrong reading below only marks its own row, and the rest still run.
    ASSERT_EQ(character.size(), 1u) << c.character;
    EXPECT_EQ(pinyin_reading(character[0]), c.reading) << c.character;
  }
}

}  // namespace
}  // namespace vl::lexicon
