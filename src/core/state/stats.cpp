/*
 * Reduces dictation records to usage totals, and writes those totals as JSON. Each record first
 * becomes a small sample, so the overload for records and the one for samples share a single
 * calculation. That calculation sums everything in one pass and derives the averages afterwards.
 * Nothing is kept between calls.
 */
#include "core/state/stats.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/state/text.hpp"

namespace vl::state {

namespace {

// Rounds halves away from zero and saturates into u64 (negative or NaN give 0).
std::uint64_t round_saturating(double value) {
  if (std::isnan(value) || value <= 0.0) return 0;
  double r = std::round(value);
  // The limit is 2^64, the first double too large for u64; casting it would be undefined. The u64
  // maximum itself has no exact double.
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

std::string utc_date(std::chrono::sys_days day) {
  std::chrono::year_month_day ymd{day};
  // Zero padding makes text order equal date order for four-digit years, so the map lists days
  // chronologically.
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

}  // namespace

UsageSample usage_sample(const DictationRecord& record) {
  return {record.timestamp, record.duration_seconds, record.polish_latency_ms, count_scalars(record.polished_text)};
}

UsageStats compute_usage_stats(const std::vector<DictationRecord>& history) {
  std::vector<UsageSample> samples;
  samples.reserve(history.size());
  for (const auto& record : history) samples.push_back(usage_sample(record));
  return compute_usage_stats(samples);
}

UsageStats compute_usage_stats(std::span<const UsageSample> history) {
  UsageStats stats;
  double seconds = 0.0;
  std::uint64_t latency_sum = 0;
  // Keyed by day number first: formatting a date text per record would dominate.
  std::map<std::chrono::sys_days, std::uint64_t> per_day;
  for (const auto& sample : history) {
    stats.total_characters += sample.characters;
    seconds += sample.duration_seconds;
    latency_sum += sample.polish_latency_ms;
    // floor, unlike a plain duration cast, also puts times before 1970 in the right day.
    per_day[std::chrono::floor<std::chrono::days>(sample.timestamp)] += sample.characters;
  }
  for (const auto& [day, chars] : per_day) stats.daily_counts.emplace(utc_date(day), chars);
  double minutes = seconds / 60.0;
  double total = static_cast<double>(stats.total_characters);
  // Below about 3 seconds of audio in total the speed would be meaningless, so it is 0. 300
  // characters in 120 seconds give 150.
  stats.average_cpm = minutes > 0.05 ? round_saturating(total / minutes) : 0;
  // 300 characters would take 6.67 minutes to type; less 2 spoken minutes, 4.67 rounds to 5.
  // Speaking slower than typing gives 0.
  stats.time_saved_minutes = round_saturating(std::max(total / 45.0 - minutes, 0.0));
  stats.average_latency_ms = history.empty() ? 0 : latency_sum / history.size();
  stats.active_days = stats.daily_counts.size();
  return stats;
}

Json usage_stats_to_json(const UsageStats& s) {
  Json daily = Json::object();
  for (const auto& [date, count] : s.daily_counts) daily[date] = count;
  Json out = Json::object();
  out["totalCharacters"] = s.total_characters;
  out["timeSavedMinutes"] = s.time_saved_minutes;
  out["averageCpm"] = s.average_cpm;
  out["averageLatencyMs"] = s.average_latency_ms;
  out["activeDays"] = s.active_days;
  out["dailyCounts"] = std::move(daily);
  return out;
}

}  // namespace vl::state
