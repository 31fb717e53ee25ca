// Phonetic keys of a dictation-sized transcript, and the relevant-entry selection that runs
// once per finished dictation, against a 10,000-entry lexicon; a pasted list of 100,000 lines
// imported into the lexicon, and the text a lexicon of that size travels to the page as.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/lexicon/lexicon_edits.hpp"
#include "core/lexicon/lexicon_import.hpp"
#include "core/lexicon/phonetic.hpp"
#include "core/lexicon/relevance.hpp"
#include "common/text_util.hpp"

namespace {
using namespace vl::lexicon;

const std::u32string kHan =
    U"的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过"
    U"子说产种面"
    U"而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点"
    U"从业本去把性"
    U"好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利"
    U"比或但质气第向"
    U"道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品"
    U"式活设及管特件";

std::string han_word(std::mt19937& rng, int length) {
  std::u32string w;
  for (int i = 0; i < length; ++i) w.push_back(kHan[rng() % kHan.size()]);
  return encode_utf8(w);
}

std::string latin_word(std::mt19937& rng, int length) {
  std::string w(1, static_cast<char>('A' + rng() % 26));
  for (int i = 1; i < length; ++i) w.push_back(static_cast<char>('a' + rng() % 26));
  return w;
}

// About 300 characters of mixed Chinese and Latin dictation.
std::string transcript() {
  std::mt19937 rng(7);
  std::string text;
  while (char_count(text) < 300) {
    text += han_word(rng, 8 + static_cast<int>(rng() % 8));
    if (rng() % 3 == 0) text += " " + latin_word(rng, 4 + static_cast<int>(rng() % 6)) + " ";
    text += "，";
  }
  return text;
}

std::vector<LexiconEntry> lexicon(std::size_t size) {
  std::mt19937 rng(11);
  std::vector<LexiconEntry> entries;
  entries.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    const bool latin = rng() % 3 == 0;
    std::string term = latin ? latin_word(rng, 4 + static_cast<int>(rng() % 8))
                             : han_word(rng, 2 + static_cast<int>(rng() % 3));
    std::vector<std::string> aliases;
    for (unsigned a = rng() % 3; a > 0; --a)
      aliases.push_back(han_word(rng, 2 + static_cast<int>(rng() % 2)));
    entries.push_back(new_lexicon_entry(term, aliases, phonetic_key(term),
                                        LexiconCategory::ProjectTech,
                                        static_cast<std::int32_t>(rng() % 12)));
  }
  return entries;
}

void BM_PhoneticKey(benchmark::State& state) {
  const std::string text = transcript();
  for (auto _ : state) benchmark::DoNotOptimize(phonetic_key(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PhoneticKey);

void BM_FuzzyPhoneticKey(benchmark::State& state) {
  const std::string text = transcript();
  for (auto _ : state) benchmark::DoNotOptimize(fuzzy_phonetic_key(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FuzzyPhoneticKey);

// The finish pipeline's call: over the store, whose derived keys are kept beside the entries.
void BM_SelectRelevantEntries(benchmark::State& state) {
  const std::string text = transcript();
  LexiconStore store("/nonexistent/lexicon.json");
  store.replace_entries(lexicon(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state)
    benchmark::DoNotOptimize(select_relevant_entries(store, text, "Vocalith - 编辑器"));
}
// 100,000: a lexicon of an imported list's size.
BENCHMARK(BM_SelectRelevantEntries)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same over a bare list, which derives every entry's keys on each call.
void BM_SelectRelevantEntriesWithoutStore(benchmark::State& state) {
  const std::string text = transcript();
  const auto entries = lexicon(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(select_relevant_entries(text, "Vocalith - 编辑器", entries));
}
BENCHMARK(BM_SelectRelevantEntriesWithoutStore)->Arg(10000)->Unit(benchmark::kMillisecond);

// What an edit costs the store: one entry changed in place, then the derived keys refreshed.
void BM_StoreEditRefreshesKeys(benchmark::State& state) {
  LexiconStore store("/nonexistent/lexicon.json");
  store.replace_entries(lexicon(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state)
    store.with_write([](std::vector<LexiconEntry>& entries) { ++entries[entries.size() / 2].hit_count; });
}
BENCHMARK(BM_StoreEditRefreshesKeys)->Arg(10000)->Unit(benchmark::kMillisecond);

// 100,000 distinct lines, a third Latin, the rest two to four Chinese characters.
std::string pasted_lines(std::size_t count) {
  std::mt19937 rng(13);
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += rng() % 3 == 0 ? latin_word(rng, 4 + static_cast<int>(rng() % 8)) : han_word(rng, 2 + static_cast<int>(rng() % 3));
    text += std::to_string(i);
    text += '\n';
  }
  return text;
}

// The whole "按行直接导入" of the command: cutting, merging, sorting and writing lexicon.json,
// into the two default entries and, the second time, into the 100,000 it made (all known).
void BM_ImportLines(benchmark::State& state) {
  const std::string text = pasted_lines(static_cast<std::size_t>(state.range(0)));
  const auto dir = std::filesystem::temp_directory_path() / ("vl_lexicon_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    state.PauseTiming();
    LexiconStore store(dir / "lexicon.json");
    store.replace_entries(default_lexicon_entries());
    if (state.range(1) == 1) (void)bulk_import_lexicon_lines(store, text, LexiconCategory::Person);
    state.ResumeTiming();
    benchmark::DoNotOptimize(bulk_import_lexicon_lines(store, text, LexiconCategory::Person));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ImportLines)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond)->Iterations(3);

// What a change of a 100,000-entry lexicon costs the snapshot: its text, made once per change.
void BM_LexiconJson(benchmark::State& state) {
  LexiconStore store("/nonexistent/lexicon.json");
  store.replace_entries(lexicon(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    store.with_write([](std::vector<LexiconEntry>& entries) { ++entries.front().hit_count; });
    benchmark::DoNotOptimize(store.json());
  }
}
BENCHMARK(BM_LexiconJson)->Arg(100000)->Unit(benchmark::kMillisecond);

// One removal from a 100,000-entry lexicon as the command makes it, lexicon.json rewritten
// whole (to a temporary folder) — and that rewrite alone.
void BM_RemoveOneAndSave(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("vl_lexicon_save_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    LexiconStore store(dir / "lexicon.json");
    store.replace_entries(lexicon(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
      if (state.range(1) == 1) {
        const std::string id = store.with_read([](const auto& e) { return e[e.size() / 2].id; });
        benchmark::DoNotOptimize(remove_lexicon_entries(store, {id}));
      } else {
        benchmark::DoNotOptimize(save_lexicon(store));
      }
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RemoveOneAndSave)->Args({100000, 1})->Args({100000, 0})->Unit(benchmark::kMillisecond);

}  // namespace
