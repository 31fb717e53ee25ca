/*
 * Runs cheap checks on the trimmed text to tell whether a phrase can go out as it is. Each check
 * can only refuse: repeated runs come first, then marker substrings, then lexicon terms that are
 * heard but not spelled, and last a length limit counted in code points. Nothing is kept between
 * calls.
 */
#include "core/polish/bypass.hpp"

#include <array>

#include "core/lexicon/phonetic.hpp"
#include "common/text.hpp"

namespace vl::polish {

namespace {

constexpr std::array<std::string_view, 29> kMarkers{
    "嗯",   "啊",   "呃",   "额",     "那个",   "就是",     "然后呢", "怎么说", "不对", "不是",
    "重说", "算了", "改成", "改为",   "其实",   "更正",     "我是说", "第一",   "第二", "第三",
    "首先", "其次", "两件事", "三件事", "几个问题", "两点", "三点",   "百分之", "一二三"};

// True when some run of `width` characters is directly repeated.
bool has_repeated_chunk(const std::u32string& cps, size_t width) {
  if (cps.size() < 2 * width) return false;
  // With width 2, 我们我们 matches at i = 0, because code points 0-1 equal 2-3.
  for (size_t i = 0; i + 2 * width <= cps.size(); ++i)
    if (cps.compare(i, width, cps, i + width, width) == 0) return true;
  return false;
}

size_t char_limit(FormattingStyle style, bool local_loaded, bool network_route) {
  // Tested first, so the structured style on a network route still gets 28, not 6.
  if (network_route) return 28;
  if (style == FormattingStyle::structured) return 6;
  return local_loaded ? 20 : 5;
}

}  // namespace

bool short_phrase_bypass_allowed(std::string_view text,
                                 const std::vector<lexicon::LexiconEntry>& entries,
                                 FormattingStyle style, bool local_recogniser_loaded,
                                 bool network_route) {
  const std::string trimmed = trim(text);
  if (trimmed.empty()) return true;
  const std::u32string cps = to_code_points(trimmed);
  for (size_t width : {2, 3, 4})
    if (has_repeated_chunk(cps, width)) return false;
  for (std::string_view marker : kMarkers)
    if (trimmed.find(marker) != std::string::npos) return false;

  const std::string text_key = lexicon::fuzzy_phonetic_key(trimmed);
  const std::string lowered = lower(trimmed);
  for (const auto& entry : entries) {
    const std::string term_key = lexicon::fuzzy_phonetic_key(entry.term);
    // Keys of three bytes or fewer are skipped, since they would turn up inside unrelated text.
    if (term_key.size() > 3 && text_key.find(term_key) != std::string::npos &&
        lowered.find(lower(entry.term)) == std::string::npos)
      return false;
  }
  return cps.size() <= char_limit(style, local_recogniser_loaded, network_route);
}

}  // namespace vl::polish
