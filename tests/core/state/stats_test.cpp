/*
 * Checks the totals computed from a list of dictation records, and the JSON made from them.
 * Hand-built records go through compute_usage_stats and the whole result is compared, so a case
 * aimed at one figure also pins the others.
 */
#include "core/state/stats.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vl::state;
using namespace std::chrono;

DictationRecord rec(std::string text, double seconds, std::uint64_t latency, UtcTime when) {
  DictationRecord r;
  r.polished_text = std::move(text);
  r.duration_seconds = seconds;
  r.polish_latency_ms = latency;
  r.timestamp = when;
  return r;
}

// Times are built in UTC, so the expected days do not depend on the machine's time zone.
UtcTime day_time(unsigned d, int h, int m) { return sys_days{2026y / March / d} + hours{h} + minutes{m}; }

TEST(UsageStats, Table) {
  struct Case {
    const char* name;
    std::vector<DictationRecord> history;
    UsageStats expected;
  };
  const std::string nine_hundred(900, 'a');
  // The expected savings fit typing at 45 characters a minute: 900 characters take 20 minutes,
  // less 10 spoken, leaves 10; 270 take 6, less half a minute, is 5.5 and becomes 6. Latencies of
  // 100 and 101 average 100.5 and give 100.
  const Case cases[] = {
      {"empty", {}, {0, 0, 0, 0, 0, {}}},
      {"too little dictation for a speed", {rec("四个汉字", 3, 900, day_time(1, 8, 0))},
       {4, 0, 0, 900, 1, {{"2026-03-01", 4}}}},
      {"ten minutes", {rec(nine_hundred, 600, 0, day_time(1, 8, 0))}, {900, 10, 90, 0, 1, {{"2026-03-01", 900}}}},
      {"slower than typing saves nothing", {rec("abc", 600, 0, day_time(1, 8, 0))},
       {3, 0, 0, 0, 1, {{"2026-03-01", 3}}}},
      {"latency truncated", {rec("", 1, 100, day_time(1, 8, 0)), rec("", 1, 101, day_time(1, 9, 0))},
       {0, 0, 0, 100, 1, {{"2026-03-01", 0}}}},
      {"UTC days", {rec("ab", 1, 0, day_time(1, 23, 30)), rec("c", 1, 0, day_time(2, 0, 30))},
       {3, 0, 0, 0, 2, {{"2026-03-01", 2}, {"2026-03-02", 1}}}},
      {"scalars not bytes", {rec("😀x", 1, 0, day_time(1, 8, 0))}, {2, 0, 0, 0, 1, {{"2026-03-01", 2}}}},
      {"half rounds away from zero", {rec(std::string(270, 'a'), 30, 0, day_time(1, 8, 0))},
       {270, 6, 540, 0, 1, {{"2026-03-01", 270}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(compute_usage_stats(c.history), c.expected) << c.name;
}

TEST(UsageStats, JsonMemberOrder) {
  // Two characters in 60 seconds give the speed of 2.
  auto json = vl::json_dump(usage_stats_to_json(compute_usage_stats({rec("ab", 60, 7, day_time(1, 8, 0))})));
  EXPECT_EQ(json, R"({"totalCharacters":2,"timeSavedMinutes":0,"averageCpm":2,"averageLatencyMs":7,)"
                  R"("activeDays":1,"dailyCounts":{"2026-03-01":2}})");
}

}  // namespace
