// Building and serialising the snapshot the pages render, with a full history of 1000
// records: the work every "state-changed" emission and every get_app_snapshot does; and what
// one phase change costs the program and sends each page, whole to every page (as the shell
// once sent it) and as each page's changes (as it sends it now); and what one edit of a large
// lexicon costs and sends the main panel, with the whole lexicon (as it once went) and as the
// entries that changed. Runs on
// the fakes and, inside scripts/with-desktop, on the real Secret Service and PulseAudio
// (the "RealBackend" rows; skipped outside a desktop session).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/malloc_policy.hpp"
#include "core/state/app_state.hpp"
#include "core/state/credentials.hpp"
#include "core/lexicon/lexicon_store.hpp"
#include "core/state/snapshot.hpp"
#include "platform/state_feed.hpp"
#include "platform/linux/platform_linux.hpp"
#include "support/fake_platform.hpp"

namespace {

using namespace vl::state;

struct BenchState {
  std::filesystem::path root;
  AppStatePtr state;

  explicit BenchState(bool real_backend) {
    root = std::filesystem::temp_directory_path() /
           ("vl-snapshot-bench-" + std::to_string(::getpid()) + (real_backend ? "-real" : "-fake"));
    vl::platform::Platform platform;
    if (real_backend) {
      setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
      platform = vl::platform::make_linux_platform();
    } else {
      auto parts = vl::test::make_fake_platform_parts(root);
      parts.credentials->put("Vocalith/openai_api_key", "VocalithUser", "sk-bench");
      platform = parts.platform();
    }
    state = AppState::create(platform);
    if (real_backend) (void)write_credential(*state->platform.credentials, "openai_api_key", "sk-bench");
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

BenchState& bench_state(bool real_backend) {
  if (real_backend) {
    static BenchState real(true);
    return real;
  }
  static BenchState fake(false);
  return fake;
}

bool in_desktop_session() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") && std::getenv("PULSE_SERVER"); }

void build_and_serialise(benchmark::State& st, bool real_backend) {
  if (real_backend && !in_desktop_session()) {
    st.SkipWithError("needs the desktop session of scripts/with-desktop");
    return;
  }
  auto& state = *bench_state(real_backend).state;
  for (auto _ : st) {
    std::string json;
    json.reserve(128);
    auto r = serialize_snapshot(build_snapshot(state), json);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(json.data());
  }
}

void BM_BuildAndSerialiseSnapshot(benchmark::State& st) { build_and_serialise(st, false); }
BENCHMARK(BM_BuildAndSerialiseSnapshot)->Unit(benchmark::kMicrosecond);

void BM_BuildAndSerialiseSnapshotRealBackend(benchmark::State& st) { build_and_serialise(st, true); }
BENCHMARK(BM_BuildAndSerialiseSnapshotRealBackend)->Unit(benchmark::kMicrosecond);

// The first snapshot after the history changed (a dictation was added): the history's text
// is made again.
void BM_SnapshotAfterHistoryChange(benchmark::State& st) {
  auto& state = *bench_state(false).state;
  std::uint64_t n = 0;
  for (auto _ : st) {
    state.inner.lock()->history.front().polish_latency_ms = ++n;
    std::string json;
    auto r = serialize_snapshot(build_snapshot(state), json);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SnapshotAfterHistoryChange)->Unit(benchmark::kMicrosecond);

// The first snapshot after a dictation was added in front and the cap dropped the oldest
// record: every record moves one place.
void BM_SnapshotAfterDictationAdded(benchmark::State& st) {
  auto& state = *bench_state(false).state;
  std::uint64_t n = 0;
  for (auto _ : st) {
    {
      auto inner = state.inner.lock();
      DictationRecord r = inner->history.back();
      r.id = "10000000-0000-4000-8000-" + std::to_string(++n);
      inner->history.pop_back();
      inner->history.insert(inner->history.begin(), std::move(r));
    }
    std::string json;
    auto r = serialize_snapshot(build_snapshot(state), json);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SnapshotAfterDictationAdded)->Unit(benchmark::kMicrosecond);

void BM_SerialiseSnapshotOnly(benchmark::State& st) {
  AppSnapshot snapshot = build_snapshot(*bench_state(false).state);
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
BENCHMARK(BM_SerialiseSnapshotOnly)->Unit(benchmark::kMicrosecond);

// One phase change as the shell delivers it to its two pages: the main panel, which listens
// to "state-changed", and the pill, which listens only to "pill-telemetry". Each iteration
// moves the phase on (listening → polishing → completed → idle); with `add_dictation` the
// completed phase also puts a new dictation in front of the history, as the finish does.
// Counters: the bytes each page is handed per phase change.
enum class Delivery { whole_to_every_page, changes_to_listening_pages };

void phase_change(benchmark::State& st, Delivery delivery, bool add_dictation) {
  vl::apply_malloc_policy();  // the allocator as the program sets it up
  auto& state = *bench_state(false).state;
  const DictationPhase phases[] = {PhaseListening{}, PhasePolishing{"嗯那个我们明天下午三点开会"},
                                   PhaseCompleted{"我们明天下午三点开会。", 420}, PhaseIdle{}};
  struct Page {
    bool listens = false;
    vl::shell::StateFeed feed;
    double bytes = 0;
  };
  Page main{.listens = true};
  Page pill{.listens = false};
  std::uint64_t n = 0;
  auto deliver = [&] {
    if (delivery == Delivery::whole_to_every_page) {
      // The snapshot's text, then one message around it, the same text to every page.
      std::string json;
      json.reserve(128);
      (void)serialize_snapshot(build_snapshot(state), json);
      std::string message;
      message.reserve(json.size() + 32);
      message += R"({"t":"e","e":"state-changed","p":)";
      message += json;
      message += '}';
      main.bytes += static_cast<double>(message.size());
      pill.bytes += static_cast<double>(message.size());
      benchmark::DoNotOptimize(message.data());
      return;
    }
    auto members = snapshot_members(build_snapshot(state));
    for (Page* page : {&main, &pill}) {
      if (!page->listens) continue;
      std::string message = page->feed.message(kStateChangedEvent, *members);
      page->bytes += static_cast<double>(message.size());
      benchmark::DoNotOptimize(message.data());
    }
  };
  deliver();  // each page starts with the whole state
  main.bytes = pill.bytes = 0;
  for (auto _ : st) {
    {
      auto inner = state.inner.lock();
      inner->phase = phases[n % 4];
      if (add_dictation && n % 4 == 2) {
        DictationRecord r = inner->history.back();
        r.id = "20000000-0000-4000-8000-" + std::to_string(n);
        inner->history.pop_back();
        inner->history.insert(inner->history.begin(), std::move(r));
      }
    }
    ++n;
    deliver();
  }
  st.counters["main_bytes"] = benchmark::Counter(main.bytes, benchmark::Counter::kAvgIterations);
  st.counters["pill_bytes"] = benchmark::Counter(pill.bytes, benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(phase_change, WholeToEveryPage, Delivery::whole_to_every_page, false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(phase_change, ChangesToListeningPages, Delivery::changes_to_listening_pages, false)
    ->Unit(benchmark::kMicrosecond);
// A whole dictation's four phase changes, one of which adds its record: per phase change.
BENCHMARK_CAPTURE(phase_change, DictationWholeToEveryPage, Delivery::whole_to_every_page, true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(phase_change, DictationChangesToListeningPages, Delivery::changes_to_listening_pages, true)
    ->Unit(benchmark::kMicrosecond);

// One edit of a lexicon of `entries` entries (a removal in the middle, then an addition in
// front, in turn), from the store's write to the message the main panel is sent: the time per
// edit and the bytes of that message.
enum class LexiconDelivery { whole_lexicon, changed_entries };

void lexicon_edit(benchmark::State& st, LexiconDelivery delivery) {
  vl::apply_malloc_policy();
  auto& state = *bench_state(false).state;
  auto& store = *state.lexicon;
  const auto size = static_cast<std::size_t>(st.range(0));
  {
    std::vector<vl::lexicon::LexiconEntry> entries;
    entries.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
      const std::string n = std::to_string(i);
      entries.push_back(vl::lexicon::new_lexicon_entry("词条" + n, {"词调" + n}, "citiao" + n,
                                                       vl::lexicon::LexiconCategory::Person, 5));
    }
    store.replace_entries(std::move(entries));
  }
  vl::shell::StateFeed feed;
  auto message = [&] {
    auto members = snapshot_members(build_snapshot(state));
    if (delivery == LexiconDelivery::whole_lexicon) {
      // The lexicon's whole text, made again after the change, as the store once kept it.
      for (auto& m : *members)
        if (m.elements) {
          m.value = std::make_shared<const std::string>(store.with_read(vl::lexicon::lexicon_entries_text));
          m.elements = nullptr;
        }
    }
    return feed.message(kStateChangedEvent, *members);
  };
  (void)message();
  double bytes = 0;
  std::uint64_t n = 0;
  for (auto _ : st) {
    store.with_write([&](std::vector<vl::lexicon::LexiconEntry>& e) {
      if (++n % 2 == 1) {
        e.erase(e.begin() + static_cast<std::ptrdiff_t>(e.size() / 2));
      } else {
        e.insert(e.begin(), vl::lexicon::new_lexicon_entry("新词" + std::to_string(n), {}, "xinci",
                                                           vl::lexicon::LexiconCategory::Memo, 8));
      }
    });
    const std::string sent = message();
    bytes += static_cast<double>(sent.size());
    benchmark::DoNotOptimize(sent.data());
  }
  st.counters["main_bytes"] = benchmark::Counter(bytes, benchmark::Counter::kAvgIterations);
  store.replace_entries(vl::lexicon::default_lexicon_entries());
}

BENCHMARK_CAPTURE(lexicon_edit, WholeLexicon, LexiconDelivery::whole_lexicon)
    ->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lexicon_edit, ChangedEntries, LexiconDelivery::changed_entries)
    ->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

}  // namespace
