// A dictation pasted into a real GTK window (the test pad), from the call to the window
// holding the text: with the clipboard's owner answering, and with an owner that never
// answers (a hung application that owns the clipboard), where the paste gives up on the
// owner and types the text instead. Run inside scripts/with-desktop.
#include <benchmark/benchmark.h>

#include <thread>

#include "platform/linux/platform_linux.hpp"
#include "system/injector/desktop_apps.hpp"
#include "system/injector/typing.hpp"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

constexpr const char* kText = "明天上午十点开会";

// Owns CLIPBOARD on a connection of its own and never reads a request.
class HungOwner {
 public:
  HungOwner() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False), window_, CurrentTime);
    XSync(display_, False);
  }
  ~HungOwner() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

 private:
  Display* display_;
  Window window_ = 0;
};

void paste_into_pad(benchmark::State& state, bool hung) {
  std::unique_ptr<HungOwner> owner;
  if (hung) owner = std::make_unique<HungOwner>();
  vl::test::TextPad pad;
  std::vector<std::thread> restores;
  vl::injector::Desktop desktop{
      .input = vl::platform::make_xtest_input(),
      .clipboard = vl::platform::make_x11_clipboard(),
      .focus = vl::platform::make_x11_focus_queries(),
      .spawn = [&](std::function<void()> job) { restores.emplace_back(std::move(job)); },
  };
  if (!pad.ready() || !desktop.input || !desktop.clipboard || !desktop.focus) {
    state.SkipWithError("needs scripts/with-desktop");
    return;
  }
  vl::test::wait_until([&] { return desktop.focus->foreground_app_info().window_title == "Vocalith Test Pad"; }, 5s);
  for (auto _ : state) {
    state.PauseTiming();
    pad.command("clear");
    state.ResumeTiming();
    vl::injector::paste_text(desktop, kText, false);
    if (!vl::test::wait_until([&] { return pad.text() == kText; }, 30s)) {
      state.SkipWithError(("the pad did not receive the text: " + pad.text()).c_str());
      break;
    }
    state.PauseTiming();
    for (auto& t : restores) t.join();
    restores.clear();
    state.ResumeTiming();
  }
}

void BM_PasteIntoGtk(benchmark::State& state) { paste_into_pad(state, false); }
void BM_PasteIntoGtkWithAHungClipboardOwner(benchmark::State& state) { paste_into_pad(state, true); }

BENCHMARK(BM_PasteIntoGtk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PasteIntoGtkWithAHungClipboardOwner)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
