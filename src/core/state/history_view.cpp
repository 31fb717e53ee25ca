#include "core/state/history_view.hpp"

#include <string_view>
#include <unordered_map>

namespace vl::state {

namespace {

// Finds the previous view's entry for a record by id. A dictation adds one record in front
// and the cap drops the last, so most records sit one place further than before: the places
// `shift` and `shift` ± 1 are tried before the index of every id is built (once, on demand).
class EarlierEntries {
 public:
  explicit EarlierEntries(const HistoryView* previous) : previous_(previous) {}

  const std::shared_ptr<const HistoryEntry>* find(const DictationRecord& record, std::size_t index) {
    if (!previous_) return nullptr;
    const auto& entries = previous_->entries;
    for (const std::ptrdiff_t shift : {shift_, shift_ - 1, shift_ + 1}) {
      const auto at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(index) - shift);
      if (at < entries.size() && entries[at]->record.id == record.id) {  // a negative place wraps past the end
        shift_ = shift;
        return &entries[at];
      }
    }
    if (by_id_.empty()) {
      by_id_.reserve(entries.size());
      for (std::size_t i = 0; i < entries.size(); ++i) by_id_.emplace(entries[i]->record.id, i);
    }
    const auto found = by_id_.find(record.id);
    if (found == by_id_.end()) return nullptr;
    shift_ = static_cast<std::ptrdiff_t>(index) - static_cast<std::ptrdiff_t>(found->second);
    return &entries[found->second];
  }

 private:
  const HistoryView* previous_;
  std::ptrdiff_t shift_ = 0;
  std::unordered_map<std::string_view, std::size_t> by_id_;
};

}  // namespace

bool HistoryView::shows(const std::vector<DictationRecord>& history) const {
  if (entries.size() != history.size()) return false;
  for (std::size_t i = 0; i < history.size(); ++i)
    if (!(entries[i]->record == history[i])) return false;
  return true;
}

std::shared_ptr<const HistoryView> make_history_view(const std::vector<DictationRecord>& history,
                                                     const HistoryView* previous) {
  auto view = std::make_shared<HistoryView>();
  EarlierEntries earlier(previous);
  view->entries.reserve(history.size());
  std::size_t total = 2;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const DictationRecord& record = history[i];
    std::shared_ptr<const HistoryEntry> entry;
    if (const auto* found = earlier.find(record, i); found && (*found)->record == record) {
      entry = *found;
    } else {
      entry = std::make_shared<const HistoryEntry>(
          HistoryEntry{record, json_dump(record_to_json(record)), usage_sample(record)});
    }
    total += entry->json.size() + 1;
    view->entries.push_back(std::move(entry));
  }
  view->json.reserve(total);
  view->json += '[';
  for (std::size_t i = 0; i < view->entries.size(); ++i) {
    if (i) view->json += ',';
    view->json += view->entries[i]->json;
  }
  view->json += ']';
  std::vector<UsageSample> samples;
  samples.reserve(view->entries.size());
  for (const auto& entry : view->entries) samples.push_back(entry->usage);
  view->stats = compute_usage_stats(samples);
  return view;
}

std::shared_ptr<const HistoryView> current_history_view(std::shared_ptr<const HistoryView> cached,
                                                        const std::vector<DictationRecord>& history) {
  // Comparing the records costs a fraction of serialising them, and needs no help from the
  // many places that change the history.
  if (cached && cached->shows(history)) return cached;
  return make_history_view(history, cached.get());
}

}  // namespace vl::state
