// The local text rules run on every partial result of a dictation: measure them with a full
// 200-entry alias list on a sentence-sized transcript. And the streamed answer's line reader
// on one line that arrives in many small chunks, as a slow or hostile server sends it.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include "core/polish/local_rules.hpp"
#include "core/polish/sse.hpp"
#include "common/text.hpp"

namespace {

using vl::lexicon::LexiconEntry;

std::vector<LexiconEntry> two_hundred_entries() {
  std::vector<LexiconEntry> entries;
  for (int i = 0; i < 200; ++i) {
    LexiconEntry e;
    e.term = "Term" + std::to_string(i);
    e.aliases = {"term " + std::to_string(i), "tm" + std::to_string(i), "词条" + std::to_string(i)};
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string transcript_300() {
  const std::string piece = "今天下午我们用 term 42 和 deep seek 讨论了向量检索的方案，另起一行然后 gpt 再看一下 tm7 的进度。";
  std::string text;
  while (vl::polish::char_count(text) < 300) text += piece;
  return vl::polish::head_chars(text, 300);
}

void BM_ApplyLocalTextRules(benchmark::State& state) {
  const auto entries = two_hundred_entries();
  const std::string text = transcript_300();
  const vl::polish::SessionContext target{.process_name = "WeChat", .exe_name = "WeChat.exe"};
  const bool normalize = state.range(0) != 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(vl::polish::apply_local_text_rules(text, entries, target, {}, normalize));
}
BENCHMARK(BM_ApplyLocalTextRules)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A line just under the reader's bound that arrives in chunks of the argument's size, then
// its line feed. The reader lives on, so its buffer is not allocated anew each time.
void BM_SseOneLongLine(benchmark::State& state) {
  const std::string chunk(static_cast<std::size_t>(state.range(0)), 'x');
  const std::size_t chunks = (vl::polish::kMaxSseLineBytes - 6) / chunk.size();
  vl::polish::SseLineReader reader;
  std::size_t payloads = 0;
  const std::function<bool(std::string_view)> count = [&](std::string_view) { return ++payloads > 0; };
  for (auto _ : state) {
    reader.feed("data: ", count);
    for (std::size_t i = 0; i < chunks; ++i) reader.feed(chunk, count);
    reader.feed("\n", count);
  }
  benchmark::DoNotOptimize(payloads);
}
BENCHMARK(BM_SseOneLongLine)->Arg(1024)->Arg(16 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace
