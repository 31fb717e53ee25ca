// Time to type 100 Chinese characters into a real GTK text window (the test pad) through
// XTest, from the first key to the window holding the whole text. Run inside
// scripts/with-desktop; most characters are outside the keymap, so this includes the spare
// keycode remapping.
#include <benchmark/benchmark.h>

#include "platform/linux/platform_linux.hpp"
#include "system/injector/desktop_apps.hpp"
#include "system/injector/typing.hpp"

namespace {

using namespace std::chrono_literals;

std::string hundred_chinese() {
  const std::string text = "今天下午三点在会议室讨论新版本的发布计划请大家提前准备好各自负责部分的进度说明以及遇到的主要问题";
  std::string out;
  while (vl::test::TextPad::char_count(out) < 100) out += text;
  return vl::test::TextPad::first_chars(out, 100);
}

void BM_Type100ChineseIntoGtk(benchmark::State& state) {
  vl::test::TextPad pad;
  vl::injector::Desktop desktop{.input = vl::platform::make_xtest_input(), .focus = vl::platform::make_x11_focus_queries()};
  if (!pad.ready() || !desktop.input || !desktop.focus) {
    state.SkipWithError("needs scripts/with-desktop");
    return;
  }
  vl::test::wait_until([&] { return desktop.focus->foreground_app_info().window_title == "Vocalith Test Pad"; }, 5s);
  const auto text = hundred_chinese();
  for (auto _ : state) {
    state.PauseTiming();
    pad.command("clear");
    state.ResumeTiming();
    vl::injector::type_unicode_text(desktop, text);
    if (!vl::test::wait_until([&] { return pad.text() == text; }, 30s)) {
      state.SkipWithError(("the pad did not receive the text: " + pad.text()).c_str());
      return;
    }
  }
  state.counters["chars"] = 100;
}
BENCHMARK(BM_Type100ChineseIntoGtk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
