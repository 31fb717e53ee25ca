// Usage statistics derived from the history each time the snapshot is built: characters,
// minutes saved against typing at 45 characters per minute, speed, mean latency, active
// days and characters per UTC day.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "core/state/history.hpp"

namespace vl::state {

struct UsageStats {
  std::uint64_t total_characters = 0;
  std::uint64_t time_saved_minutes = 0;
  std::uint64_t average_cpm = 0;
  std::uint64_t average_latency_ms = 0;
  std::uint64_t active_days = 0;
  std::map<std::string, std::uint64_t> daily_counts;  // "YYYY-MM-DD" (UTC) -> characters
  bool operator==(const UsageStats&) const = default;
};

// What the statistics read of one record.
struct UsageSample {
  UtcTime timestamp{};
  double duration_seconds = 0.0;
  std::uint64_t polish_latency_ms = 0;
  std::uint64_t characters = 0;  // Unicode scalar values of polishedText
};

UsageSample usage_sample(const DictationRecord& record);

// Pure; cannot fail. Characters are Unicode scalar values of polishedText.
UsageStats compute_usage_stats(const std::vector<DictationRecord>& history);
UsageStats compute_usage_stats(std::span<const UsageSample> history);

// {"totalCharacters", "timeSavedMinutes", "averageCpm", "averageLatencyMs", "activeDays",
//  "dailyCounts"} in that order.
Json usage_stats_to_json(const UsageStats& stats);

}  // namespace vl::state
