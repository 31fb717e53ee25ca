// Building and serialising the snapshot the pages render, with a full history of 1000
// records: the work every "state-changed" emission and every get_app_snapshot does.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "core/state/app_state.hpp"
#include "core/state/snapshot.hpp"
#include "support/fake_platform.hpp"

namespace {

using namespace vl::state;

struct BenchState {
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("vl-snapshot-bench-" + std::to_string(::getpid()));
  AppStatePtr state;

  BenchState() {
    auto parts = vl::test::make_fake_platform_parts(root);
    parts.credentials->put("Vocalith/openai_api_key", "VocalithUser", "sk-bench");
    state = AppState::create(parts.platform());
    auto inner = state->inner.lock();
    auto start = std::chrono::system_clock::now();
    for (int i = 0; i < 1000; ++i) {
      DictationRecord r;
      r.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      r.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(start - std::chrono::hours(i));
      r.raw_transcript = "嗯那个我们明天下午三点开会讨论一下 Vocalith 的发布计划";
      r.polished_text = "我们明天下午三点开会，讨论 Vocalith 的发布计划。";
      r.duration_seconds = 4.2 + i % 7;
      r.polish_latency_ms = 300 + i % 400;
      r.target_app_name = "Slack";
      r.matched_terms = {"Vocalith"};
      inner->history.push_back(std::move(r));
    }
  }
  ~BenchState() {
    state.reset();
    std::filesystem::remove_all(root);
  }
};

BenchState& bench_state() {
  static BenchState s;
  return s;
}

void BM_BuildAndSerialiseSnapshot(benchmark::State& st) {
  auto& state = *bench_state().state;
  for (auto _ : st) {
    std::string json;
    json.reserve(128);
    auto r = serialize_snapshot(build_snapshot(state), json);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(json.data());
  }
}
BENCHMARK(BM_BuildAndSerialiseSnapshot)->Unit(benchmark::kMillisecond);

void BM_SerialiseSnapshotOnly(benchmark::State& st) {
  AppSnapshot snapshot = build_snapshot(*bench_state().state);
  for (auto _ : st) {
    std::string json;
    json.reserve(128);
    auto r = serialize_snapshot(snapshot, json);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(json.data());
  }
  st.counters["bytes"] = [&] {
    std::string json;
    (void)serialize_snapshot(snapshot, json);
    return static_cast<double>(json.size());
  }();
}
BENCHMARK(BM_SerialiseSnapshotOnly)->Unit(benchmark::kMillisecond);

}  // namespace
