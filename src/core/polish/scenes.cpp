/*
 * Sorts the target into a scene, picks out recent texts and mentioned terms, and decides whether
 * an answer came back translated. That decision compares counts of Chinese characters, ASCII
 * letters and Latin words in both texts; the functions share no state.
 */
#include "core/polish/scenes.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace vl::polish {

namespace {

bool is_chinese(char32_t c) { return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF); }

struct ScriptCounts {
  size_t chinese = 0, latin = 0, words = 0;
};

ScriptCounts count_scripts(std::string_view text) {
  ScriptCounts counts;
  size_t run = 0;
  for (char32_t c : to_code_points(text)) {
    if (is_ascii_letter(c)) {
      ++counts.latin;
      ++run;
      continue;
    }
    if (run >= 2) ++counts.words;
    run = 0;
    if (is_chinese(c)) ++counts.chinese;
  }
  if (run >= 2) ++counts.words;
  return counts;
}

}  // namespace

std::string_view scene_name(const SessionContext& target) {
  if (is_terminal_app(target)) return "命令行终端";
  if (is_chat_app(target)) return "即时聊天";
  if (is_mail_or_doc_app(target)) return "邮件与正式文档";
  return "AI提问与笔记";
}

std::vector<std::string> recent_context_text(const std::vector<std::string>& texts, size_t count) {
  std::vector<std::string> out;
  // With count 2, {"a", " ", "b"} gives {"b", "a"}: the blank uses up no place.
  for (auto it = texts.rbegin(); it != texts.rend() && out.size() < count; ++it) {
    std::string text = *it;
    for (char& c : text)
      if (c == '\n') c = ' ';
    text = trim(text);
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::vector<lexicon::LexiconEntry> first_mentioned_terms(
    const std::vector<lexicon::LexiconEntry>& entries, std::string_view lowered_text) {
  std::vector<lexicon::LexiconEntry> out;
  for (const auto& entry : entries)
    if (lowered_text.find(lower(entry.term)) != std::string_view::npos) out.push_back(entry);
  return out;
}

bool is_sentence_punct(std::string_view text) {
  for (std::string_view mark : {"，", "。", "！", "？", "；", "：", ",", ".", ";", "!", "?", "\n"})
    if (text.find(mark) != std::string_view::npos) return true;
  return false;
}

std::string guard_against_translation(std::string_view sent, std::string_view answer) {
  std::string s = trim(sent), a = trim(answer);
  if (s.empty() || a.empty()) return a;
  const ScriptCounts one = count_scripts(s), two = count_scripts(a);
  const double c1 = one.chinese, l1 = one.latin, w1 = one.words, c2 = two.chinese, l2 = two.latin;
  // Text of only digits or punctuation has no script to compare, and the ratios below would divide
  // by zero.
  if (c1 + l1 == 0 || c2 + l2 == 0) return a;
  const double r1 = c1 / (c1 + l1), r2 = c2 / (c2 + l2);
  // English turned Chinese: 20 letters in 4 words answered by 8 Chinese characters gives r1 = 0,
  // r2 = 1, so the sent text wins.
  if (l1 >= 12 && w1 >= 3 && r1 < 0.08 && c2 >= 4 && r2 >= 0.35 && l2 < 0.55 * l1) return s;
  // Chinese turned English: 10 characters answered by 2 and 30 letters gives 2 < 3.5 and r2 =
  // 0.0625, so the sent text wins.
  if (c1 >= 6 && r1 >= 0.75 && c2 < 0.35 * c1 && l2 >= 16 && r2 <= 0.2) return s;
  return a;
}

}  // namespace vl::polish
