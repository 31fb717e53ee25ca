// Loading the stored files at start-up as they grow: lexicon.json and history.json at 10,000,
// 100,000 and 200,000 entries. Loading the lexicon must stay linear (the fitted complexity is
// printed; 200k should take at most about twice as long as 100k), and its file at capacity
// must stay well within the bound the loader reads (file_MB against the bound). Loading the
// history takes its newest 1000 records whatever the file holds (and copies the file aside).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "common/fs.hpp"
#include "core/lexicon/lexicon_store.hpp"
#include "core/lexicon/phonetic.hpp"
#include "core/state/history.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vl;

// The name holds only the process id, so two benchmark processes keep apart, but within one
// process each TempDir is the same directory: one must be gone before the next is made. Its
// destructor deletes the directory with whatever the loaders wrote there.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("vl-load-bench-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

// The fixed seed gives the same terms for a given count on every run, so timings can be compared.
std::vector<lexicon::LexiconEntry> entries(std::size_t count) {
  std::mt19937 rng(3);
  std::vector<lexicon::LexiconEntry> out;
  out.reserve(count);
  const std::u32string han = U"的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会";
  for (std::size_t i = 0; i < count; ++i) {
    std::u32string term;
    // The bound is drawn anew at each check: the first two characters always come, a third in two
    // cases of three, and a fourth in one of three after that, so a term has 2 to 4.
    for (int c = 0; c < 2 + static_cast<int>(rng() % 3); ++c) term.push_back(han[rng() % han.size()]);
    std::string utf8;
    for (char32_t c : term) {
      // Three-byte UTF-8, right only for U+0800 to U+FFFF, where all of `han` lies: 的 (U+7684)
      // becomes E7 9A 84.
      utf8 += static_cast<char>(0xE0 | (c >> 12));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
    // The index keeps terms distinct when the random characters repeat.
    utf8 += std::to_string(i);
    out.push_back(lexicon::new_lexicon_entry(utf8, {"alias " + std::to_string(i)}, lexicon::phonetic_key(utf8),
                                             lexicon::LexiconCategory::ProjectTech, static_cast<int>(rng() % 10)));
  }
  return out;
}

std::vector<state::DictationRecord> records(std::size_t count) {
  std::vector<state::DictationRecord> out(count);
  const auto start = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  for (std::size_t i = 0; i < count; ++i) {
    auto& r = out[i];
    // The offset keeps the last group at twelve digits, as in a UUID.
    r.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    // Newest first, one minute apart: 200,000 records reach back about 139 days.
    r.timestamp = start - std::chrono::minutes(i);
    r.raw_transcript = "嗯那个我们明天下午三点开会讨论一下 Vocalith 的发布计划";
    r.polished_text = "我们明天下午三点开会，讨论 Vocalith 的发布计划。";
    r.duration_seconds = 4.25;
    r.polish_latency_ms = 300 + i % 400;
    r.target_app_name = "Slack";
    r.matched_terms = {"Vocalith", "DeepSeek"};
  }
  return out;
}

// Building and writing the file happen before the loop and are not timed.
void BM_LoadLexicon(benchmark::State& state) {
  TempDir dir;
  const auto path = dir.path / "lexicon.json";
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string text = lexicon::serialize_lexicon(entries(count));
  if (!write_file_atomic(path, text)) state.SkipWithError("write failed");
  state.counters["file_MB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["bound_MB"] = static_cast<double>(lexicon::kMaxLexiconFileBytes) / (1 << 20);
  for (auto _ : state) {
    // A new store for each iteration, so every load starts from an empty one.
    lexicon::LexiconStore store(path);
    if (lexicon::load_lexicon(store) != lexicon::LexiconLoadOutcome::Loaded) state.SkipWithError("not loaded");
    benchmark::DoNotOptimize(store.with_read([](const auto& list) { return list.size(); }));
  }
  // N is the number of entries, which the complexity fit sets against the time.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LoadLexicon)->Arg(10'000)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_LoadHistory(benchmark::State& state) {
  TempDir dir;
  const auto path = dir.path / "history.json";
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string text = state::history_file_text(records(count));
  if (!write_file_atomic(path, text)) state.SkipWithError("write failed");
  state.counters["file_MB"] = static_cast<double>(text.size()) / (1 << 20);
  for (auto _ : state) {
    auto loaded = state::load_history(path, dir.path / "history.corrupt.bak.json");
    // A file of 1,000 records comes back whole; from 10,000 on, only the limit is kept.
    if (loaded.size() != std::min(count, state::kHistoryLimit)) state.SkipWithError("not loaded");
    benchmark::DoNotOptimize(loaded.data());
  }
}
BENCHMARK(BM_LoadHistory)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

}  // namespace
