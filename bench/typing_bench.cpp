// Time to type 100 Chinese characters into a real GTK text window (the test pad) through
// XTest, from the first key to the window holding the whole text, with the keymap changes it
// took and how long the window manager stayed busy reloading keymaps afterwards. Run inside
// scripts/with-desktop; most characters are outside the keymap, so this includes the spare
// keycode remapping. The same into a Chromium text area, in one run and in 25 runs of four
// characters as the live typing sends them: Chromium takes in each keymap change apart from
// its keys, and the typing waits for it. The same again into featherpad (Qt 5).
//
// "before" is the way the program typed until now, kept here as the reference: each
// character sent on its own, one keymap change and three round trips per character outside
// the keymap, a spare pointed elsewhere only 300 ms after it last typed. "after" is the
// XTest backend as it is.
#include <benchmark/benchmark.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "platform/linux/platform_linux.hpp"
#include "platform/linux/typing_plan.hpp"
#include "system/injector/desktop_apps.hpp"
#include "system/injector/typing.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string hundred_chinese() {
  const std::string text = "今天下午三点在会议室讨论新版本的发布计划请大家提前准备好各自负责部分的进度说明以及遇到的主要问题";
  std::string out;
  while (vl::test::TextPad::char_count(out) < 100) out += text;
  return vl::test::TextPad::first_chars(out, 100);
}

class PerCharacterInput : public vl::platform::SyntheticInput {
 public:
  PerCharacterInput() : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d_, &min, &max);
    KeySym* map = XGetKeyboardMapping(d_, static_cast<KeyCode>(min), max - min + 1, &per);
    for (const auto& spare : vl::platform::choose_spare_keys({map, static_cast<std::size_t>(per) * (max - min + 1)}, per, min, {})) {
      spares_.push_back(static_cast<KeyCode>(spare.keycode));
    }
    XFree(map);
    syms_.assign(spares_.size(), NoSymbol);
    used_at_.assign(spares_.size(), {});
  }
  ~PerCharacterInput() override {
    if (!d_) return;
    for (KeyCode kc : spares_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d_, kc, 2, none, 1);
    }
    XCloseDisplay(d_);
  }
  bool ok() const { return d_ && !spares_.empty(); }

  void send_input(std::span<const vl::platform::KeyInput> inputs) override {
    XSync(d_, False);
    KeyCode last = 0;
    for (const auto& in : inputs) {
      const bool press = !(in.flags & vl::platform::kKeyUp);
      if (press) last = keycode_for(in.unit);
      if (last) XTestFakeKeyEvent(d_, last, press, CurrentTime);
    }
    XFlush(d_);
    XSync(d_, False);
  }

 private:
  KeyCode keycode_for(char32_t c) {
    const KeySym sym = vl::platform::keymap_keysym(c);
    for (std::size_t i = 0; i < spares_.size(); ++i) {
      if (syms_[i] == sym) {
        used_at_[i] = Clock::now();
        return spares_[i];
      }
    }
    const std::size_t slot = next_++ % spares_.size();
    if (syms_[slot] != NoSymbol) std::this_thread::sleep_until(used_at_[slot] + 300ms);
    used_at_[slot] = Clock::now();
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(d_, spares_[slot], 2, both, 1);
    XSync(d_, False);
    syms_[slot] = sym;
    return spares_[slot];
  }

  Display* d_;
  std::vector<KeyCode> spares_;
  std::vector<KeySym> syms_;
  std::vector<Clock::time_point> used_at_;
  std::size_t next_ = 0;
};

// Keymap changes as every client of the desktop hears of them.
class KeymapChanges {
 public:
  KeymapChanges() : d_(XOpenDisplay(nullptr)) {
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (d_ && XkbQueryExtension(d_, &opcode, &xkb_event_, &error, &major, &minor)) {
      XkbSelectEvents(d_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    }
  }
  ~KeymapChanges() {
    if (d_) XCloseDisplay(d_);
  }
  // Every keyboard device hears of each change, and the master keyboard also of its copy of
  // a changed slave's map: the changes are what the device that heard least heard of.
  int take() {
    XSync(d_, False);
    std::map<int, int> per_device;
    while (XPending(d_) > 0) {
      XEvent event;
      XNextEvent(d_, &event);
      const auto* xkb = reinterpret_cast<XkbAnyEvent*>(&event);
      if (event.type == xkb_event_ && xkb->xkb_type == XkbMapNotify) ++per_device[xkb->device];
    }
    int least = per_device.empty() ? 0 : per_device.begin()->second;
    for (auto [device, count] : per_device) least = std::min(least, count);
    return least;
  }

 private:
  Display* d_;
  int xkb_event_ = -1;
};

// CPU ticks the window manager has used so far.
long window_manager_ticks() {
  const auto pid = vl::test::sh("pidof openbox | cut -d' ' -f1");
  std::ifstream stat("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

// How long the window manager kept working after `since`: until its CPU time stops growing
// for half a second.
double window_manager_busy_ms(Clock::time_point since) {
  long ticks = window_manager_ticks();
  auto last_change = since;
  for (auto now = Clock::now(); now - last_change < 500ms && now - since < 60s; now = Clock::now()) {
    std::this_thread::sleep_for(20ms);
    if (const long t = window_manager_ticks(); t != ticks) {
      ticks = t;
      last_change = Clock::now();
    }
  }
  return std::chrono::duration<double, std::milli>(last_change - since).count();
}

void type_into_pad(benchmark::State& state, const std::shared_ptr<vl::platform::SyntheticInput>& input) {
  vl::test::TextPad pad;
  vl::injector::Desktop desktop{.input = input, .focus = vl::platform::make_x11_focus_queries()};
  KeymapChanges changes;
  if (!pad.ready() || !desktop.input || !desktop.focus) {
    state.SkipWithError("needs scripts/with-desktop");
    return;
  }
  // After a keymap storm the window manager may take long to show the pad.
  if (!vl::test::wait_until([&] { return desktop.focus->foreground_app_info().window_title == "Vocalith Test Pad"; }, 60s)) {
    state.SkipWithError("the pad never came to the front");
    return;
  }
  // The view has the keyboard focus once AT-SPI sees a focused text element.
  vl::test::wait_until([&] { return desktop.focus->read_focused_selection().takes_text; }, 10s);
  const auto text = hundred_chinese();
  double keymap_changes = 0, busy_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pad.command("clear");
    changes.take();
    state.ResumeTiming();
    vl::injector::type_unicode_text(desktop, text);
    if (!vl::test::wait_until([&] { return pad.text() == text; }, 30s)) {
      state.SkipWithError(("the pad did not receive the text: " + pad.text()).c_str());
      return;
    }
    state.PauseTiming();
    keymap_changes += changes.take();
    busy_ms += window_manager_busy_ms(Clock::now());
    state.ResumeTiming();
  }
  state.counters["chars"] = 100;
  state.counters["keymap_changes"] = benchmark::Counter(keymap_changes, benchmark::Counter::kAvgIterations);
  state.counters["wm_busy_after_ms"] = benchmark::Counter(busy_ms, benchmark::Counter::kAvgIterations);
}

// From the first key of `runs` runs of the text, one after another, to the window in front
// holding the whole text, as `text_of` reads it.
void type_into_window(benchmark::State& state, std::size_t runs, vl::platform::SyntheticInput& input,
                      const std::function<std::optional<std::string>()>& text_of) {
  const auto clear = [&] {
    input.send_input(vl::injector::chord_inputs(vl::platform::kVkControl, vl::platform::kVkA));
    input.send_input(vl::injector::erase_inputs(1));
    return vl::test::wait_until([&] { return text_of().value_or("") == ""; }, 10s);
  };
  // The window takes keys some time after it shows.
  const auto probe = vl::injector::unicode_text_batches("x");
  if (!vl::test::wait_until(
          [&] {
            input.send_batches(probe, {});
            return vl::test::wait_until([&] { return text_of().value_or("").ends_with("x"); }, 1s);
          },
          60s) ||
      !clear()) {
    state.SkipWithError("the window never took keys");
    return;
  }
  const auto text = hundred_chinese();
  std::vector<std::vector<std::vector<vl::platform::KeyInput>>> pieces(runs);
  const auto batches = vl::injector::unicode_text_batches(text);
  for (std::size_t i = 0; i < batches.size(); ++i) pieces[i * runs / batches.size()].push_back(batches[i]);
  for (auto _ : state) {
    for (const auto& piece : pieces) input.send_batches(piece, {});
    if (!vl::test::wait_until([&] { return text_of() == text; }, 60s)) {
      state.SkipWithError(("the window did not receive the text: " + text_of().value_or("?")).c_str());
      return;
    }
    state.PauseTiming();
    clear();
    state.ResumeTiming();
  }
  state.counters["chars"] = 100;
}

void type_into_chromium(benchmark::State& state, std::size_t runs) {
  vl::test::ChromiumTextArea chromium;
  auto input = vl::platform::make_xtest_input();
  auto focus = vl::platform::make_x11_focus_queries();
  if (!chromium.running() || !input || !focus) {
    state.SkipWithError("needs scripts/with-desktop and chromium");
    return;
  }
  type_into_window(state, runs, *input, [&] {
    return vl::test::ChromiumTextArea::text_from_title(focus->foreground_app_info().window_title);
  });
}

// featherpad (Qt 5), its text read through the accessibility bus: Qt answers the pings that
// the typing waits on with a mask of its own.
void type_into_qt(benchmark::State& state, std::size_t runs) {
  const auto file = std::filesystem::temp_directory_path() / "vocalith-typing-bench.txt";
  std::ofstream(file) << "";
  vl::test::Child featherpad({"featherpad", "--standalone", file.string()});
  auto input = vl::platform::make_xtest_input();
  auto focus = vl::platform::make_x11_focus_queries();
  if (!featherpad.running() || !input || !focus ||
      !vl::test::wait_until(
          [&] { return focus->foreground_app_info().window_title.find(file.filename().string()) != std::string::npos; },
          30s)) {
    state.SkipWithError("needs scripts/with-desktop and featherpad");
    return;
  }
  type_into_window(state, runs, *input, [&] {
    focus->new_dictation();  // no cached field: each read asks the application
    return focus->read_focused_element_text().value_or("");
  });
  std::filesystem::remove(file);
}

void BM_Type100ChineseIntoChromium(benchmark::State& state) { type_into_chromium(state, 1); }
BENCHMARK(BM_Type100ChineseIntoChromium)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Type100ChineseIntoChromiumIn25Runs(benchmark::State& state) { type_into_chromium(state, 25); }
BENCHMARK(BM_Type100ChineseIntoChromiumIn25Runs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Type100ChineseIntoQt(benchmark::State& state) { type_into_qt(state, 1); }
BENCHMARK(BM_Type100ChineseIntoQt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Type100ChineseIntoQtIn25Runs(benchmark::State& state) { type_into_qt(state, 25); }
BENCHMARK(BM_Type100ChineseIntoQtIn25Runs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The new way first: the old one's keymap storm keeps the desktop busy long after it.
void BM_Type100ChineseIntoGtk_After(benchmark::State& state) { type_into_pad(state, vl::platform::make_xtest_input()); }
BENCHMARK(BM_Type100ChineseIntoGtk_After)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Type100ChineseIntoGtk_Before(benchmark::State& state) {
  auto input = std::make_shared<PerCharacterInput>();
  if (!input->ok()) {
    state.SkipWithError("needs scripts/with-desktop");
    return;
  }
  type_into_pad(state, input);
}
BENCHMARK(BM_Type100ChineseIntoGtk_Before)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
