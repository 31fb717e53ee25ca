// The focused-field reads in GTK 4's text editor (gnome-text-editor), asked of the
// accessibility reader as the program asks them: the first question a reader gets about the
// editor, which has to find the focused text view (GTK 4 offers no collection interface), and
// the later ones, which ask the text view found then again. Run inside scripts/with-desktop.
#include <benchmark/benchmark.h>

#include <memory>
#include <unistd.h>

#include "platform/linux/atspi_reader.hpp"
#include "system/injector/desktop_apps.hpp"

namespace {

using namespace std::chrono_literals;
using vl::platform::AccessibilityReader;
using vl::platform::AccessibleAsk;

constexpr auto kWait = 1500ms;

// One editor for every benchmark, in front with all of its "hello world" selected; nullptr
// when it cannot be made so.
vl::test::TextEditor* editor() {
  static auto made = [] {
    auto e = std::make_unique<vl::test::TextEditor>("vocalith-bench.txt", "hello world");
    AccessibilityReader reader(vl::platform::accessibility_reader_beside_program(), kWait);
    const auto selected = [&] {
      return reader.ask(AccessibleAsk::selection, e->pid()).selection.selected_text == "hello world";
    };
    if (!e->running() || !vl::test::wait_until(
                             [&] {
                               vl::test::sh("xdotool key ctrl+a");
                               return selected();
                             },
                             30s)) {
      e.reset();
    }
    return e;
  }();
  return made.get();
}

// A reader started and past its start (it has met the registry: a question about this
// process, which is not on the bus, is answered), that has not been asked about the editor.
std::unique_ptr<AccessibilityReader> fresh_reader() {
  auto reader = std::make_unique<AccessibilityReader>(vl::platform::accessibility_reader_beside_program(), kWait);
  reader->ask(AccessibleAsk::selection, getpid());
  return reader;
}

void first_read(benchmark::State& state, AccessibleAsk what) {
  auto* e = editor();
  if (!e) {
    state.SkipWithError("needs scripts/with-desktop and gnome-text-editor");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto reader = fresh_reader();
    state.ResumeTiming();
    if (!reader->ask(what, e->pid()).answered) state.SkipWithError("not answered");
    state.PauseTiming();
    reader.reset();
    state.ResumeTiming();
  }
}

void later_read(benchmark::State& state, AccessibleAsk what) {
  auto* e = editor();
  if (!e) {
    state.SkipWithError("needs scripts/with-desktop and gnome-text-editor");
    return;
  }
  auto reader = fresh_reader();
  reader->ask(AccessibleAsk::selection, e->pid());
  for (auto _ : state) {
    if (!reader->ask(what, e->pid()).answered) state.SkipWithError("not answered");
  }
}

BENCHMARK_CAPTURE(first_read, selection, AccessibleAsk::selection)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(first_read, caret, AccessibleAsk::caret_rect)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(later_read, selection, AccessibleAsk::selection)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_CAPTURE(later_read, element_text, AccessibleAsk::element_text)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_CAPTURE(later_read, caret, AccessibleAsk::caret_rect)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
