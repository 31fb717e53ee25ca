#include "core/lexicon/lexicon_store.hpp"

namespace vl::lexicon {

std::string_view category_label(LexiconCategory) { return "项目/技术"; }
std::expected<LexiconCategory, std::string> category_from_label(std::string_view) {
  return std::unexpected(std::string("not yet"));
}
std::string format_created_at(TimePoint) { return {}; }
std::optional<TimePoint> parse_created_at(std::string_view) { return std::nullopt; }
Json lexicon_entry_to_json(const LexiconEntry&) { return Json::object(); }
Json lexicon_entries_to_json(const std::vector<LexiconEntry>&) { return Json::array(); }
std::string serialize_lexicon(const std::vector<LexiconEntry>&) { return "[]"; }
LexiconLoadOutcome load_lexicon(LexiconStore&) { return LexiconLoadOutcome::Loaded; }
LexiconLoadOutcome load_lexicon(LexiconStore&, TimePoint) { return LexiconLoadOutcome::Loaded; }
std::expected<void, std::string> save_lexicon(const LexiconStore&) { return {}; }
LexiconEntry new_lexicon_entry(std::string_view, const std::vector<std::string>&, std::string,
                               LexiconCategory, std::int32_t) {
  return {};
}
std::vector<LexiconEntry> default_lexicon_entries() { return {}; }

}  // namespace vl::lexicon
