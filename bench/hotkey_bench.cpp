// The keyboard hook's per-event cost on the common path: a key that is no trigger arrives
// and is passed on. Every key of the desktop takes this path, so it must stay fast and
// allocation-free; operator new is counted around the timed loop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/linux/keyboard_hook_x11.hpp"
#include "system/hotkey/hook_driver.hpp"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// Replaced throughout the binary, so malloc and free do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vl::hotkey {
namespace {

class NoTasks final : public HookScheduler {
 public:
  HookClock::time_point now() override { return HookClock::now(); }
  void spawn(std::function<void()>) override { ++spawned; }
  void spawn_at(HookClock::time_point, std::function<void()>) override { ++spawned; }
  int spawned = 0;
};

// Decision only: a letter typed while right Alt is the trigger and a dictation may run.
void BM_PassOnVerdict(benchmark::State& state) {
  Guarded<HotkeyHookState> hook;
  hook.lock()->callbacks.start = std::make_shared<std::function<void()>>([] {});
  hook.lock()->dictation_active = state.range(0) != 0;
  NoTasks tasks;
  HookDriver driver(hook, tasks);
  const long before = g_allocations.load();
  bool press = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(driver.on_key({0x41, press, false}));
    press = !press;
  }
  const long allocations = g_allocations.load() - before;
  state.counters["allocs_per_event"] = benchmark::Counter(static_cast<double>(allocations) /
                                                          static_cast<double>(state.iterations()));
  if (allocations != 0 || tasks.spawned != 0) state.SkipWithError("the pass-on path allocated or spawned");
}
BENCHMARK(BM_PassOnVerdict)->Arg(0)->Arg(1);

// What the X11 backend adds per event before the decision: the injected-key lookup (with
// a few of the program's own keys still noted) and the keycode table.
void BM_RawEventToVerdict(benchmark::State& state) {
  Guarded<HotkeyHookState> hook;
  NoTasks tasks;
  HookDriver driver(hook, tasks);
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t code = 0; code < 256; ++code) table[code] = platform::keysym_to_vk(0x61 + code % 26);
  const platform::InjectedKey noted[] = {{200, true}, {200, false}, {201, true}, {201, false}};
  if (state.range(0) != 0) platform::note_injected_keys(noted);
  platform::take_injected_key(0, true, std::chrono::steady_clock::now());  // creates the note queue once
  const long before = g_allocations.load();
  bool press = true;
  for (auto _ : state) {
    const std::uint32_t keycode = 38;
    const bool injected = platform::take_injected_key(keycode, press, std::chrono::steady_clock::now());
    benchmark::DoNotOptimize(driver.on_key({table[keycode], press, injected}));
    press = !press;
  }
  const long allocations = g_allocations.load() - before;
  state.counters["allocs_per_event"] = benchmark::Counter(static_cast<double>(allocations) /
                                                          static_cast<double>(state.iterations()));
  if (allocations != 0) state.SkipWithError("the pass-on path allocated");
}
BENCHMARK(BM_RawEventToVerdict)->Arg(0)->Arg(1);

}  // namespace
}  // namespace vl::hotkey

// The whole way on a real X server (run under scripts/with-desktop): a key sent by another
// client through XTest, the server, the raw event, the hook's translation and decision.
// Skipped without a display.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <thread>

namespace vl::hotkey {
namespace {

class CountingClient final : public platform::KeyboardHookClient {
 public:
  explicit CountingClient(HookDriver& driver) : driver_(driver) {}
  platform::HookVerdict on_key(const platform::KeyEvent& event) override {
    const auto verdict = driver_.on_key(event);
    seen.fetch_add(1, std::memory_order_release);
    return verdict;
  }
  platform::KeyGrabs wanted_grabs() override { return driver_.wanted_grabs(); }
  void resync_modifiers(const platform::ModifierSnapshot& down) override { driver_.resync_modifiers(down); }
  void set_grabs_bell(std::function<void()> bell) override { driver_.set_grabs_bell(std::move(bell)); }
  std::atomic<long> seen{0};

 private:
  HookDriver& driver_;
};

void BM_XServerKeyToVerdict(benchmark::State& state) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    state.SkipWithError("no X display (run under scripts/with-desktop)");
    return;
  }
  Guarded<HotkeyHookState> hook;
  NoTasks tasks;
  HookDriver driver(hook, tasks);
  CountingClient client(driver);
  std::atomic<bool> ready{false};
  platform::X11KeyboardHookOptions options;
  options.grabs_applied = [&ready](const platform::KeyGrabs&) { ready.store(true); };
  auto backend = platform::make_x11_keyboard_hook(std::move(options));
  std::thread thread([&] { (void)backend->run(client); });
  while (!ready.load()) std::this_thread::yield();
  const unsigned code = XKeysymToKeycode(display, XK_x);  // no window has the focus: nothing reacts
  long expected = 0;
  bool press = true;
  for (auto _ : state) {
    XTestFakeKeyEvent(display, code, press, CurrentTime);
    XFlush(display);
    ++expected;
    while (client.seen.load(std::memory_order_acquire) < expected) {
    }
    press = !press;
  }
  if (!press) {
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XFlush(display);
  }
  backend->stop();
  thread.join();
  XCloseDisplay(display);
}
BENCHMARK(BM_XServerKeyToVerdict)->UseRealTime();

}  // namespace
}  // namespace vl::hotkey
