// The history as the snapshot carries it: its records, their usage statistics and their
// compact JSON array, made once per change of the history and then shared by every snapshot
// until the next change. With a thousand records this is most of a snapshot's cost, so each
// record is kept once with its text, shared by every view that still holds it unchanged: a
// change copies and serialises only the records it touched.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/state/history.hpp"
#include "core/state/stats.hpp"

namespace vl::state {

struct HistoryEntry {
  DictationRecord record;
  std::string json;  // the record's compact text, invalid UTF-8 replaced
  UsageSample usage;
};

struct HistoryView {
  std::vector<std::shared_ptr<const HistoryEntry>> entries;  // newest first, as the state holds them
  UsageStats stats;
  std::string json;  // the "history" member's value, compact, invalid UTF-8 replaced

  // True when the view shows exactly `history`, record by record.
  bool shows(const std::vector<DictationRecord>& history) const;
};

// Builds the view of `history` (statistics, serialisation), sharing every entry that
// `previous` holds unchanged (matched by id). Pure; cannot fail.
std::shared_ptr<const HistoryView> make_history_view(const std::vector<DictationRecord>& history,
                                                     const HistoryView* previous = nullptr);

// `cached` when it still shows `history`, else a new view made from it. Pure.
std::shared_ptr<const HistoryView> current_history_view(std::shared_ptr<const HistoryView> cached,
                                                        const std::vector<DictationRecord>& history);

}  // namespace vl::state
