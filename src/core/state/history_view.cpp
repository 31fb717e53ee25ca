#include "core/state/history_view.hpp"

#include <string_view>
#include <unordered_map>

namespace vl::state {

std::shared_ptr<const HistoryView> make_history_view(const std::vector<DictationRecord>& history,
                                                     const HistoryView* previous) {
  auto view = std::make_shared<HistoryView>();
  view->records = history;
  view->stats = compute_usage_stats(history);
  // A dictation adds one record and the cap drops one: every other record's text is the one
  // the previous view made.
  std::unordered_map<std::string_view, std::size_t> earlier;
  if (previous) {
    earlier.reserve(previous->records.size());
    for (std::size_t i = 0; i < previous->records.size(); ++i) earlier.emplace(previous->records[i].id, i);
  }
  view->record_json.reserve(history.size());
  std::size_t total = 2;
  for (const auto& record : history) {
    const auto found = earlier.find(record.id);
    if (found != earlier.end() && previous->records[found->second] == record) {
      view->record_json.push_back(previous->record_json[found->second]);
    } else {
      view->record_json.push_back(json_dump(record_to_json(record)));
    }
    total += view->record_json.back().size() + 1;
  }
  view->json.reserve(total);
  view->json += '[';
  for (std::size_t i = 0; i < view->record_json.size(); ++i) {
    if (i) view->json += ',';
    view->json += view->record_json[i];
  }
  view->json += ']';
  return view;
}

std::shared_ptr<const HistoryView> current_history_view(std::shared_ptr<const HistoryView> cached,
                                                        const std::vector<DictationRecord>& history) {
  // Comparing the records costs a fraction of serialising them, and needs no help from the
  // many places that change the history.
  if (cached && cached->records == history) return cached;
  return make_history_view(history, cached.get());
}

}  // namespace vl::state
