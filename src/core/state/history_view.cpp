#include "core/state/history_view.hpp"

namespace vl::state {

std::shared_ptr<const HistoryView> make_history_view(const std::vector<DictationRecord>& history) {
  auto view = std::make_shared<HistoryView>();
  view->records = history;
  view->stats = compute_usage_stats(history);
  Json array = Json::array();
  array.get_ref<Json::array_t&>().reserve(history.size());
  for (const auto& record : history) array.push_back(record_to_json(record));
  view->json = json_dump(array);
  return view;
}

std::shared_ptr<const HistoryView> current_history_view(std::shared_ptr<const HistoryView> cached,
                                                        const std::vector<DictationRecord>& history) {
  // Comparing the records costs a fraction of serialising them, and needs no help from the
  // many places that change the history.
  if (cached && cached->records == history) return cached;
  return make_history_view(history);
}

}  // namespace vl::state
