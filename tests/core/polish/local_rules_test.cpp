/*
 * Checks the text rules that run without a model, as tables of input and expected output.
 * apply_local_text_rules turns spoken layout phrases into line breaks and replaces lexicon aliases
 * by their terms; with its last argument true the result also goes through the clean-up that
 * normalize_punctuation_for_target does alone. That clean-up depends on the target application and
 * on two switches, so the session contexts below are shared by the tests. Expected texts are
 * compared exactly, spaces and line breaks included.
 */
#include <gtest/gtest.h>

#include "core/polish/local_rules.hpp"

namespace vl::polish {
namespace {

// Fills just the two fields these rules are tested on; the others keep their defaults.
lexicon::LexiconEntry entry(std::string term, std::vector<std::string> aliases) {
  lexicon::LexiconEntry e;
  e.term = std::move(term);
  e.aliases = std::move(aliases);
  return e;
}

const SessionContext kNotes{.process_name = "notepad", .exe_name = "notepad.exe"};
const SessionContext kChat{.process_name = "WeChat", .exe_name = "WeChat.exe"};
const SessionContext kTerminal{.process_name = "WindowsTerminal", .exe_name = "WindowsTerminal.exe"};
const SessionContext kEditor{.process_name = "Code", .exe_name = "Code.exe", .window_title = "PowerShell"};
const SessionContext kMail{.process_name = "OUTLOOK", .exe_name = "OUTLOOK.EXE"};

TEST(LocalTextRules, LayoutCommandsAndAliases) {
  // The entries are picked to collide. "deep seek" is a prefix of "deep seek chat", so trying the
  // shorter one first would leave "DeepSeek chat". The "$1" in a term would vanish or expand if
  // the term were used as a regex replacement pattern.
  const std::vector<lexicon::LexiconEntry> lexicon{
      entry("DeepSeek", {"deep seek", "deep seek chat", "x"}),
      entry("GPT", {"gpt"}),
      entry("AI", {"ai", "OK"}),
      entry("价$1", {"jia ge"}),
      entry("向量", {"想两"}),
  };
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Short and long aliases follow different rules: "gpt" is left alone inside "chatgpt" and
  // "gpts", while "deep seek" is replaced even within "deep seeker". Chinese neighbours do not
  // block a short alias, as "用gpt写" shows.
  const Case cases[] = {
      {"empty", "", ""},
      {"spaces kept", "   ", "   "},
      {"new line", "第一点另起一行第二点", "第一点\n第二点"},
      {"new paragraph", "甲新起一段乙", "甲\n\n乙"},
      {"long alias, any case", "用Deep Seek写", "用DeepSeek写"},
      {"long alias has no boundary", "deep seeker", "DeepSeeker"},
      {"longest alias first", "deep seek chat", "DeepSeek"},
      {"short alias before a digit", "gpt-4 和 用gpt写", "GPT-4 和 用GPT写"},
      {"short alias inside a word", "chatgpt gpts", "chatgpt gpts"},
      {"stop words never replaced", "ai ok", "ai ok"},
      {"one-character alias unused", "x", "x"},
      {"the term itself is no pattern", "deepseek", "deepseek"},
      {"term inserted literally", "jia ge", "价$1"},
      {"chinese alias", "用想两检索", "用向量检索"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The final false leaves out the punctuation clean-up, so a row of bare spaces comes back
    // unchanged.
    EXPECT_EQ(apply_local_text_rules(c.text, lexicon, kNotes, {}, false), c.expected);
  }
}

TEST(LocalTextRules, AliasInsideItsOwnTermNeverGrowsIt) {
  // Each alias is a part of its own term. Plain replacement would turn "GPT4" into "GPT44" and
  // "DeepSeek-R1" into "DeepSeek-R1-R1", growing again on each run.
  const std::vector<lexicon::LexiconEntry> lexicon{entry("GPT4", {"gpt"}), entry("DeepSeek-R1", {"deepseek"})};
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"term as written", "GPT4 很强", "GPT4 很强"},
      {"term in other case", "gpt4 很强", "gpt4 很强"},
      {"alias alone", "用gpt写", "用GPT4写"},
      {"both in one text", "gpt 和 GPT4", "GPT4 和 GPT4"},
      {"long alias inside its term", "DeepSeek-R1 和 deepseek", "DeepSeek-R1 和 DeepSeek-R1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_local_text_rules(c.text, lexicon, kNotes, {}, false), c.expected);
  }
}

TEST(LocalTextRules, OnlyTheFirst200EntriesCount) {
  // The fillers have no aliases, so they change no text but still take up places.
  std::vector<lexicon::LexiconEntry> lexicon(200, entry("占位", {}));
  lexicon.push_back(entry("Late", {"lately"}));
  EXPECT_EQ(apply_local_text_rules("lately", lexicon, kNotes, {}, false), "lately");
  // Removing one filler moves the last entry from position 201 to 200, the last place that counts.
  lexicon.erase(lexicon.begin());
  EXPECT_EQ(apply_local_text_rules("lately", lexicon, kNotes, {}, false), "Late");
}

TEST(LocalTextRules, NormaliseForTarget) {
  struct Case {
    const char* name;
    std::string text;
    SessionContext target;
    TextRuleSwitches switches;
    std::string expected;
  };
  // The first switch drops a closing period, the second puts spaces between Chinese and Latin
  // text. With both off, the remaining rules still apply.
  const TextRuleSwitches off{false, false};
  const TextRuleSwitches pangu{false, true};
  const TextRuleSwitches strip{true, false};
  // The percent rule needs digits: 百分之50 becomes 50%, 百分之五十 stays. A question mark is widened only
  // after Chinese text, and not in the terminal or the editor. Period removal takes a single mark,
  // so "好。。" keeps one, and it skips text of several lines and the mail target.
  const Case cases[] = {
      {"empty", "", kNotes, {}, ""},
      {"only spaces", " \u3000 ", kNotes, {}, ""},
      {"percent", "百分之12.5的人", kNotes, off, "12.5%的人"},
      {"percent with pangu", "百分之50的人", kNotes, pangu, "50% 的人"},
      {"chinese numerals stay", "百分之五十", kNotes, off, "百分之五十"},
      {"blank lines collapse", "甲 \n\n\n\t乙", kNotes, off, "甲\n乙"},
      {"pangu", "用Excel做表", kNotes, pangu, "用 Excel 做表"},
      {"pangu off", "用Excel做表", kNotes, off, "用Excel做表"},
      {"pangu in terminals too", "用git提交", kTerminal, pangu, "用 git 提交"},
      {"question in chat", "你好吗 ?", kChat, off, "你好吗？"},
      {"exclamation", "太好了!", kNotes, off, "太好了！"},
      {"question in terminal", "你好吗 ?", kTerminal, off, "你好吗 ?"},
      {"question in editor", "你好吗 ?", kEditor, off, "你好吗 ?"},
      {"latin question", "hello?", kChat, off, "hello?"},
      {"bold", "**重点**内容", kNotes, off, "重点内容"},
      {"heading", "## 标题\n### 小节", kNotes, off, "标题\n小节"},
      {"markdown kept in terminal", "## 标题", kTerminal, off, "## 标题"},
      {"period in chat", "好的。", kChat, strip, "好的"},
      {"period in terminal", "ok.", kTerminal, strip, "ok"},
      {"one period only", "好。。", kChat, strip, "好。"},
      {"multi-line keeps period", "甲\n乙。", kChat, strip, "甲\n乙。"},
      {"mail keeps period", "好的。", kMail, strip, "好的。"},
      {"other marks stay", "好的！", kChat, strip, "好的！"},
      {"switch off", "好的。", kChat, off, "好的。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_punctuation_for_target(c.text, c.target, c.switches), c.expected);
  }
  // The layout phrase first yields two line breaks, then the clean-up collapses the blank line to
  // one. With false as the last argument the same text keeps both.
  EXPECT_EQ(apply_local_text_rules("甲新起一段乙", {}, kNotes, off, true), "甲\n乙");
  EXPECT_EQ(apply_local_text_rules("", {}, kNotes, {}, true), "");
}

}  // namespace
}  // namespace vl::polish
