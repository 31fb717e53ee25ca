// The history as the snapshot carries it: the records, their usage statistics and their
// compact JSON array, made once per change of the history and then shared by every snapshot
// until the next change. With a thousand records this is most of a snapshot's cost, so each
// record's text is kept and a change serialises only the records it touched.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/state/history.hpp"
#include "core/state/stats.hpp"

namespace vl::state {

struct HistoryView {
  std::vector<DictationRecord> records;  // newest first, as the state holds them
  std::vector<std::string> record_json;  // each record's compact text, index for index
  UsageStats stats;
  std::string json;  // the "history" member's value, compact, invalid UTF-8 replaced
};

// Builds the view of `history` (copy, statistics, serialisation), taking the text of every
// record that `previous` holds unchanged (matched by id) from it. Pure; cannot fail.
std::shared_ptr<const HistoryView> make_history_view(const std::vector<DictationRecord>& history,
                                                     const HistoryView* previous = nullptr);

// `cached` when it still shows `history` (record by record), else a new view. Pure.
std::shared_ptr<const HistoryView> current_history_view(std::shared_ptr<const HistoryView> cached,
                                                        const std::vector<DictationRecord>& history);

}  // namespace vl::state
