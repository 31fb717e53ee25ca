/*
 * Derives one corrected term from the difference between a delivered text and its edited form.
 * find_correction decodes both texts to UTF-32, so that positions count characters, and pairs each
 * line that did not survive the edit with the edited lines until compare_lines accepts a pair.
 * compare_lines strips the shared prefix and suffix, widens what is left to a plausible term and
 * filters it. learn_corrections_from_edit is the one step here that touches the store.
 */
#include "core/lexicon/learning.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/lexicon/lexicon_edits.hpp"
#include "core/lexicon/pcre_pattern.hpp"
#include "common/text_util.hpp"

namespace vl::lexicon {

namespace {

constexpr std::u32string_view kFunctionChars =
    U"的得地了着过是我你他她它们在有和与跟让把被给对向从到去来就都也还又再很太更最不没别这那哪";
constexpr std::u32string_view kClauseBreaks = U"，。！？；：\n";
constexpr std::u32string_view kEdgeChars = U" \t\r\n，。！？；：、‘’“”\"（）'()";

constexpr std::array<std::string_view, 60> kCommonWords = {
    "今天", "明天", "昨天", "现在", "刚才",   "马上", "以后", "之前",   "时候", "时间",
    "可以", "没有", "不是", "好的", "没问题", "什么", "怎么", "为什么", "应该", "需要",
    "因为", "所以", "但是", "如果", "然后",   "不过", "另外", "还有",   "而且", "或者",
    "这个", "那个", "这些", "那些", "这样",   "那样", "这里", "那里",   "自己", "大家",
    "一下", "一起", "一直", "一定", "一点",   "一般", "已经", "还是",   "就是", "只是",
    "知道", "觉得", "希望", "看看", "意思",   "问题", "地方", "东西",   "事情", "工作"};

// Built on the first call and shared from then on. Numbers, versions and dates such as "v1.2.3" or
// "2024-05" are not vocabulary, so compare_lines refuses them as corrections.
const PcrePattern& number_pattern() {
  static const PcrePattern pattern(
      R"(^(?:[vV]?\d+(?:[.\-]\d+)*|\d+[年月日时分秒天周月个次项%]?)$)");
  return pattern;
}

bool is_chinese(char32_t c) { return c >= 0x4E00 && c <= 0x9FA5; }
bool is_latin_word(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
// Whether a one-character difference may take in this neighbour: a particle such as "的" would tie
// an unrelated word to the term.
bool pulls_span(char32_t c) {
  return is_chinese(c) && kFunctionChars.find(c) == std::u32string_view::npos;
}

// Trimmed lines of at least 3 characters, in order.
std::vector<std::u32string> usable_lines(std::u32string_view text) {
  std::vector<std::u32string> lines;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != U'\n') continue;
    std::u32string_view line = trim_white_space(text.substr(begin, i - begin));
    if (line.size() >= 3) lines.emplace_back(line);
    begin = i + 1;
  }
  return lines;
}

std::u32string_view trim_edges(std::u32string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && kEdgeChars.find(text[begin]) != std::u32string_view::npos) ++begin;
  while (end > begin && kEdgeChars.find(text[end - 1]) != std::u32string_view::npos) --end;
  return text.substr(begin, end - begin);
}

// The correction that turns before line `b` into after line `whole_a`, if one qualifies.
std::optional<LearnedCorrection> compare_lines(std::u32string_view b, std::u32string_view whole_a) {
  std::u32string_view a = whole_a;
  if (a.size() > b.size() + 6) {
    // The after text is a longer field around the delivered line: start where it starts.
    const auto at = a.find(b.substr(0, std::min<std::size_t>(4, b.size())));
    // When that start is not found, say because it was edited, the last b.size() + 6 characters
    // are taken: for a 10-character line, the last 16.
    a = at != std::u32string_view::npos ? a.substr(at) : a.substr(a.size() - (b.size() + 6));
  }
  const std::size_t la = a.size(), lb = b.size();
  if ((la > lb ? la - lb : lb - la) > 8) return std::nullopt;

  const std::size_t shorter = std::min(la, lb);
  std::size_t p = 0;
  while (p < shorter && a[p] == b[p]) ++p;
  // The bound p + s < shorter keeps prefix and suffix from claiming the same character, as they
  // could when one of a doubled character is removed.
  std::size_t s = 0;
  while (p + s < shorter && a[la - 1 - s] == b[lb - 1 - s]) ++s;
  // About 58% of the before line, rounded down and at least 2, must survive, else the edit is a
  // rewrite: 10 characters need 5 shared, 5 need 2.
  std::size_t threshold = static_cast<std::size_t>(static_cast<double>(lb) * 0.58);
  if (threshold < 3) threshold = 2;
  if (p + s < threshold) return std::nullopt;

  if (p < la - s) {
    // The bare difference is often only part of a word. Latin text grows to the whole word, so
    // "Reacd" edited to "React" gives that pair and not "d" and "t". A single other character
    // takes one neighbour, left first: "王晓明" edited to "王小明" gives "王晓" and "王小".
    std::size_t start = p, end = la - s;
    if (is_latin_word(a[p])) {
      while (start > 0 && is_latin_word(a[start - 1])) --start;
      while (end < la && is_latin_word(a[end])) ++end;
    } else if (end - start == 1) {
      if (start > 0 && pulls_span(a[start - 1]))
        --start;
      else if (end < la && pulls_span(a[end]))
        ++end;
    }
    // The span was widened in the after line; shrinking the shared prefix and suffix widens the
    // before line by the same characters.
    p = std::min(p, start);
    s = std::min(s, la - end);
  }
  if (p > lb - s || p > la - s) return std::nullopt;

  const std::u32string_view wrong = trim_edges(b.substr(p, lb - s - p));
  const std::u32string_view right = trim_edges(a.substr(p, la - s - p));
  // The lower bounds also drop deletions, whose right side is empty, and insertions that had no
  // neighbour to widen into.
  if (wrong.size() < 1 || wrong.size() > 10 || right.size() < 2 || right.size() > 16 ||
      wrong == right || next_clause_break(wrong) || next_clause_break(right))
    return std::nullopt;

  const std::string right_text = encode_utf8(right);
  const std::string_view checked = trim_white_space(right_text);
  if (char_count(checked) < 2 || checked.find_first_of("/\\") != std::string_view::npos ||
      number_pattern().matches_whole(checked) ||
      std::find(kCommonWords.begin(), kCommonWords.end(), checked) != kCommonWords.end())
    return std::nullopt;
  return LearnedCorrection{encode_utf8(wrong), right_text};
}

}  // namespace

std::string trim_term_edges(std::string_view text) {
  return encode_utf8(trim_edges(decode_utf8(text)));
}

std::optional<std::size_t> next_clause_break(std::u32string_view text) {
  const auto at = text.find_first_of(kClauseBreaks);
  if (at == std::u32string_view::npos) return std::nullopt;
  return at;
}

std::optional<LearnedCorrection> find_correction(std::string_view before, std::string_view after) {
  const std::u32string b_text = decode_utf8(trim_white_space(before));
  const std::u32string a_text = decode_utf8(trim_white_space(after));
  if (b_text.size() < 3 || a_text.size() < 3 || b_text == a_text) return std::nullopt;
  const auto before_lines = usable_lines(b_text);
  const auto after_lines = usable_lines(a_text);
  for (const auto& b : before_lines) {
    // A line still present in the after text was not corrected, even if it moved.
    if (std::find(after_lines.begin(), after_lines.end(), b) != after_lines.end()) continue;
    for (const auto& a : after_lines)
      if (auto pair = compare_lines(b, a)) return pair;
  }
  return std::nullopt;
}

std::optional<LearnedCorrection> learn_corrections_from_edit(LexiconStore& store,
                                                             std::string_view before,
                                                             std::string_view after) {
  auto pair = find_correction(before, after);
  // When the upsert refuses the term, `saved` keeps its default of true, so `stored` has to be
  // read first.
  if (pair)
    pair->stored =
        upsert_lexicon_term(store, pair->right, {pair->wrong}, LexiconCategory::LearnedCorrection, 8, &pair->saved);
  return pair;
}

std::string learned_but_lexicon_full_text(const LearnedCorrection& pair) {
  return fmt::format("⚠️ 词库已满（{} 个词条），纠偏「{}」➔「{}」未能记入，请先删除不用的词条", kMaxLexiconEntries,
                     pair.wrong, pair.right);
}

}  // namespace vl::lexicon
