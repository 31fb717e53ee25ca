// The X11 keyboard hook against a real X server: keys pressed by other clients (XTest from
// this test's own connection, xdotool) are seen, the trigger combination and Esc are kept
// from a focused window, the program's own noted keys are not the user's, and the
// modifiers are read back from the server. Run inside scripts/with-desktop.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <type_traits>
#include <thread>
#include <vector>

#include "platform/linux/keyboard_hook_x11.hpp"
#include "platform/linux/platform_linux.hpp"
#include "system/hotkey/hook_driver.hpp"

extern char** environ;

namespace vl::hotkey {
namespace {

using namespace std::chrono_literals;

// The session's keyboard layout for one test; US again (first group locked) at its end.
class KeyboardLayout {
 public:
  KeyboardLayout(Display* display, const std::string& layouts) : display_(display) { set(layouts); }
  ~KeyboardLayout() {
    XkbLockGroup(display_, XkbUseCoreKbd, 0);
    XSync(display_, False);
    set("us");
  }

 private:
  static void set(const std::string& layouts) {
    EXPECT_EQ(std::system(("setxkbmap -layout " + layouts).c_str()), 0) << layouts;
  }
  Display* display_;
};

class HookDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside scripts/with-desktop";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    auto count = [this](int index) {
      return std::make_shared<std::function<void()>>([this, index] {
        std::lock_guard lock(mutex_);
        ++calls_[index];
        changed_.notify_all();
      });
    };
    hook_.lock()->callbacks = {count(0), count(1), count(2), count(3)};
  }
  void TearDown() override {
    if (hook_backend_) hook_backend_->stop();
    if (hook_thread_.joinable()) hook_thread_.join();
    if (window_) XDestroyWindow(display_, window_);
    if (display_) XCloseDisplay(display_);
  }

  void start_hook() {
    platform::X11KeyboardHookOptions options;
    options.grabs_applied = [this](const platform::KeyGrabs& grabs) {
      std::lock_guard lock(mutex_);
      grabs_ = grabs;
      ++grab_reports_;
      changed_.notify_all();
    };
    hook_backend_ = platform::make_x11_keyboard_hook(std::move(options));
    hook_thread_ = std::thread([this] { run_result_ = hook_backend_->run(driver_); });
    ASSERT_TRUE(wait_for([this] { return grab_reports_ > 0; })) << "the hook never started";
  }

  void configure(TriggerKey key) { set_trigger_config(hook_, {key, {}, TriggerBehavior::tapToggle}); }

  // Waits (generously) until `done` holds under the test's lock.
  template <class F>
  bool wait_for(F done, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, done);
  }
  // For conditions nobody signals: looks every 10 ms.
  template <class F>
  static bool poll_until(F done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  int calls(int index) {
    std::lock_guard lock(mutex_);
    return calls_[index];
  }

  unsigned keycode(KeySym sym) { return XKeysymToKeycode(display_, sym); }
  void fake_key(KeySym sym, bool press) {
    XTestFakeKeyEvent(display_, keycode(sym), press, CurrentTime);
    XSync(display_, False);
  }
  // Shortcut capture on, as the settings page's command switches it on; the results go to
  // captured_.
  void start_capture() {
    auto s = hook_.lock();
    s->capture_mode = true;
    s->capture_callback = std::make_shared<std::function<void(const ShortcutCaptureResult&)>>(
        [this](const ShortcutCaptureResult& r) {
          std::lock_guard lock(mutex_);
          captured_.push_back(r);
          changed_.notify_all();
        });
    ring_grabs_bell(*s);
  }
  // The keycode whose unshifted symbol is `sym` (XKeysymToKeycode may give a shifted one,
  // < on the comma key).
  unsigned level0_keycode(KeySym sym) {
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(display_, &min_code, &max_code);
    for (int code = min_code; code <= max_code; ++code) {
      if (XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), 0, 0) == sym) return static_cast<unsigned>(code);
    }
    return 0;
  }
  void tap_keycode_with_ctrl(unsigned code) {
    const unsigned ctrl = keycode(XK_Control_L);
    for (auto [key, down] : {std::pair{ctrl, true}, {code, true}, {code, false}, {ctrl, false}}) {
      XTestFakeKeyEvent(display_, key, down, CurrentTime);
    }
    XSync(display_, False);
  }
  static void xdotool(const std::string& args) {
    ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args;
  }

  // A plain X window with the keyboard focus that records the key presses it receives.
  void open_focused_window() {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 10, 300, 200, 0, 0, 0xffffff);
    XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask | FocusChangeMask);
    XMapRaised(display_, window_);
    XEvent event;
    do XNextEvent(display_, &event);
    while (event.type != MapNotify);
    for (int tries = 0; tries < 50; ++tries) {
      XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
      XSync(display_, False);
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(display_, &focus, &revert);
      if (focus == window_) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the test window never got the focus";
  }
  // The keysyms of the presses the window received until `last` arrived (or 5 s passed).
  std::vector<KeySym> window_presses_until(KeySym last) {
    return window_presses_until(last, [](const XKeyEvent& key) { return XLookupKeysym(const_cast<XKeyEvent*>(&key), 0); });
  }
  // The same by keycode: with two layout groups the keysym of index 0 is not what a key types.
  std::vector<unsigned> window_keycodes_until(unsigned last) {
    return window_presses_until(last, [](const XKeyEvent& key) { return key.keycode; });
  }
  template <class T, class Name>
  std::vector<T> window_presses_until(T last, Name name) {
    std::vector<T> seen;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != KeyPress) continue;
        seen.push_back(name(event.xkey));
        if (seen.back() == last) return seen;
      }
      std::this_thread::sleep_for(10ms);
    }
    return seen;
  }
  template <class T>
  static bool contains(const std::vector<T>& seen, std::type_identity_t<T> key) {
    return std::find(seen.begin(), seen.end(), key) != seen.end();
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  Guarded<HotkeyHookState> hook_;
  std::unique_ptr<HookScheduler> scheduler_ = make_thread_scheduler();
  HookDriver driver_{hook_, *scheduler_, {}, {}, platform::make_session_lock()};
  std::unique_ptr<platform::KeyboardHook> hook_backend_;
  std::thread hook_thread_;
  std::expected<void, std::string> run_result_;

  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_[4] = {};  // wake, start, finish, cancel
  platform::KeyGrabs grabs_;
  int grab_reports_ = 0;
  std::vector<ShortcutCaptureResult> captured_;
};

// i3lock holds the keyboard, and the raw key events still come: the trigger starts nothing
// until it has gone, and then the first press starts. The password typed meanwhile (with a
// Ctrl+Space trigger, its plain Spaces too) is not logged; the refused trigger press is, once.
class LockScreenTrigger : public HookDesktop, public ::testing::WithParamInterface<std::pair<TriggerKey, const char*>> {};

TEST_P(LockScreenTrigger, StartsNothingOnARealLockScreen) {
  const auto [key, keys] = GetParam();
  configure(key);
  start_hook();
  pid_t locker = 0;
  char arg0[] = "i3lock", arg1[] = "-n";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(posix_spawnp(&locker, "i3lock", nullptr, nullptr, argv, environ), 0);
  // Locked once i3lock has the pointer: a grab of this test's own is refused then.
  const Window probe = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
  XMapWindow(display_, probe);
  ASSERT_TRUE(poll_until([&] {
    const int status = XGrabPointer(display_, probe, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    if (status == GrabSuccess) XUngrabPointer(display_, CurrentTime);
    XSync(display_, False);
    return status == AlreadyGrabbed;
  }));
  XDestroyWindow(display_, probe);
  auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  spdlog::default_logger()->sinks().push_back(log);
  xdotool("type 'pass word  x'");
  xdotool(std::string("key ") + keys);
  xdotool("key Escape");
  std::this_thread::sleep_for(300ms);
  spdlog::default_logger()->sinks().pop_back();
  EXPECT_EQ(calls(0) + calls(1) + calls(2) + calls(3), 0) << "the trigger acted on a locked screen";
  int lines = 0;
  for (const auto& line : log->last_formatted()) lines += line.find("left to the locker") != std::string::npos;
  EXPECT_EQ(lines, 1) << "the trigger press alone is logged";
  kill(locker, SIGTERM);
  waitpid(locker, nullptr, 0);
  xdotool(std::string("key ") + keys);
  EXPECT_TRUE(wait_for([this] { return calls_[1] == 1; })) << "the first press after the unlock started nothing";
}

INSTANTIATE_TEST_SUITE_P(HookDesktop, LockScreenTrigger,
                         ::testing::Values(std::pair{TriggerKey::f2, "F2"}, std::pair{TriggerKey::ctrlSpace, "ctrl+space"}),
                         [](const auto& info) { return std::string(info.param.first == TriggerKey::f2 ? "F2" : "CtrlSpace"); });

TEST_F(HookDesktop, TapOfRightAltFromAnotherClientStartsADictation) {
  start_hook();
  fake_key(XK_Alt_R, true);
  fake_key(XK_Alt_R, false);
  // Wake and start run on threads of their own, in either order.
  ASSERT_TRUE(wait_for([this] { return calls_[0] == 1 && calls_[1] == 1; }))
      << "a tap of right Alt wakes the microphone and starts";
  EXPECT_TRUE(hook_.copy().dictation_active);
}

// xdotool presses the left key of a modifier along with the right one, so a right-hand
// preset never sees a lone tap from it; the left-hand ones do.
TEST_F(HookDesktop, XdotoolTapOfLeftCtrlStartsAndFinishes) {
  configure(TriggerKey::leftCtrl);
  start_hook();
  xdotool("key Control_L");
  ASSERT_TRUE(wait_for([this] { return calls_[1] == 1; }));
  xdotool("key Control_L");
  ASSERT_TRUE(wait_for([this] { return calls_[2] == 1; })) << "the second tap finishes";
}

TEST_F(HookDesktop, CtrlSpaceNeverReachesTheFocusedWindow) {
  configure(TriggerKey::ctrlSpace);
  start_hook();
  ASSERT_TRUE(wait_for([this] { return grabs_.combination.has_value(); }));
  open_focused_window();
  xdotool("key ctrl+space");
  ASSERT_TRUE(wait_for([this] { return calls_[1] == 1; })) << "Ctrl+Space starts";
  xdotool("key ctrl+space");
  ASSERT_TRUE(wait_for([this] { return calls_[2] == 1; })) << "the release was seen: a second press finishes";
  xdotool("key space a");
  const auto seen = window_presses_until(XK_a);
  ASSERT_TRUE(contains(seen, XK_a)) << "the window receives ordinary keys";
  EXPECT_TRUE(contains(seen, XK_Control_L)) << "the combination's modifier passes";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), XK_space), 1) << "only the plain Space arrives";
  EXPECT_FALSE(hook_.copy().modifier_down[0]) << "Ctrl's release during the grab was seen";
}

// A held key repeats; the repeats of a held trigger combination are one press, so a held
// hold-to-talk combination records until it is let go.
TEST_F(HookDesktop, AHeldCombinationIsOnePressThroughItsRepeats) {
  set_trigger_config(hook_, {TriggerKey::ctrlSpace, {}, TriggerBehavior::holdToTalk});
  start_hook();
  ASSERT_TRUE(wait_for([this] { return grabs_.combination.has_value(); }));
  fake_key(XK_Control_L, true);
  fake_key(XK_space, true);
  ASSERT_TRUE(wait_for([this] { return calls_[1] == 1; })) << "the press starts";
  std::this_thread::sleep_for(1500ms);  // well past the server's repeat delay
  EXPECT_EQ(calls(1), 1) << "no new start from a repeat";
  EXPECT_EQ(calls(2), 0) << "no finish before the release";
  fake_key(XK_space, false);
  fake_key(XK_Control_L, false);
  EXPECT_TRUE(wait_for([this] { return calls_[2] == 1; })) << "the release finishes";
}

// The Caps Lock preset: the tap starts and finishes a dictation and leaves the lock as it was.
TEST_F(HookDesktop, CapsLockTriggerLeavesTheLockAlone) {
  auto locked = [this] {
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    return (state.locked_mods & LockMask) != 0;
  };
  ASSERT_FALSE(locked());
  configure(TriggerKey::capsLock);
  start_hook();
  ASSERT_TRUE(wait_for([this] { return grabs_.combination.has_value(); }));
  fake_key(XK_Caps_Lock, true);
  fake_key(XK_Caps_Lock, false);
  ASSERT_TRUE(wait_for([this] { return calls_[1] == 1; })) << "the tap starts";
  // The server toggled the lock with the tap; the hook puts it back.
  EXPECT_TRUE(poll_until([&] { return !locked(); })) << "the lock is as it was";
  fake_key(XK_Caps_Lock, true);
  fake_key(XK_Caps_Lock, false);
  ASSERT_TRUE(wait_for([this] { return calls_[2] == 1; })) << "the second tap finishes";
  EXPECT_TRUE(poll_until([&] { return !locked(); }));
}

TEST_F(HookDesktop, CombinationIsSwallowedWithNumLockOn) {
  configure(TriggerKey::ctrlSpace);
  start_hook();
  ASSERT_TRUE(wait_for([this] { return grabs_.combination.has_value(); }));
  open_focused_window();
  xdotool("key Num_Lock");
  xdotool("key ctrl+space a");
  const auto seen = window_presses_until(XK_a);
  xdotool("key Num_Lock");
  ASSERT_TRUE(contains(seen, XK_a));
  EXPECT_FALSE(contains(seen, XK_space));
  EXPECT_TRUE(wait_for([this] { return calls_[1] == 1; }));
}

TEST_F(HookDesktop, ACombinationAnotherProgramHoldsStillTriggers) {
  const unsigned space = keycode(XK_space);
  for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
    XGrabKey(display_, space, ControlMask | lock, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
  }
  XSync(display_, False);
  configure(TriggerKey::ctrlSpace);
  start_hook();
  ASSERT_TRUE(wait_for([this] { return grabs_.combination.has_value(); })) << "the refusal is logged, not fatal";
  xdotool("key ctrl+space");
  EXPECT_TRUE(wait_for([this] { return calls_[1] == 1; })) << "the raw key still arrives";
}

// The injector types characters outside the keymap by remapping a spare keycode; the
// mapping changes must not lose the trigger's grab or its translation.
TEST_F(HookDesktop, KeymapChangesKeepTheCombinationGrabbed) {
  configure(TriggerKey::ctrlSpace);
  start_hook();
  ASSERT_TRUE(wait_for([this] { return grabs_.combination.has_value(); }));
  open_focused_window();
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(display_, &min_code, &max_code);
  int per_code = 0;
  KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(max_code), 1, &per_code);
  std::vector<KeySym> saved(syms, syms + per_code);
  XFree(syms);
  std::vector<KeySym> euro(per_code, XK_EuroSign);
  for (int round = 0; round < 3; ++round) {
    XChangeKeyboardMapping(display_, max_code, per_code, euro.data(), 1);
    XChangeKeyboardMapping(display_, max_code, per_code, saved.data(), 1);
  }
  XSync(display_, False);
  std::this_thread::sleep_for(200ms);
  xdotool("key ctrl+space a");
  const auto seen = window_presses_until(XK_a);
  ASSERT_TRUE(contains(seen, XK_a));
  EXPECT_FALSE(contains(seen, XK_space));
  EXPECT_TRUE(wait_for([this] { return calls_[1] == 1; }));
}

TEST_F(HookDesktop, EscIsKeptFromTheWindowOnlyWhileDictating) {
  start_hook();
  open_focused_window();
  xdotool("key Escape a");
  auto seen = window_presses_until(XK_a);
  EXPECT_TRUE(contains(seen, XK_Escape)) << "no dictation: Esc reaches the window";
  EXPECT_EQ(calls(3), 0);

  {
    auto s = hook_.lock();  // as the engine's start does: the sleeping hook is woken
    s->dictation_active = true;
    ring_grabs_bell(*s);
  }
  ASSERT_TRUE(wait_for([this] { return grabs_.escape; }));
  xdotool("key Escape b");
  seen = window_presses_until(XK_b);
  ASSERT_TRUE(contains(seen, XK_b));
  EXPECT_FALSE(contains(seen, XK_Escape)) << "Esc during a dictation is swallowed";
  EXPECT_TRUE(wait_for([this] { return calls_[3] == 1; })) << "and cancels";
  EXPECT_TRUE(wait_for([this] { return !grabs_.escape; })) << "the Esc grab ends with the dictation";
}

TEST_F(HookDesktop, ShortcutCaptureTakesTheWholeKeyboardUntilItHasAResult) {
  start_hook();
  open_focused_window();
  start_capture();
  ASSERT_TRUE(wait_for([this] { return grabs_.whole_keyboard; }));
  xdotool("key ctrl+k");
  ASSERT_TRUE(wait_for([this] { return !captured_.empty(); }));
  ASSERT_TRUE(captured_[0].combination.has_value());
  EXPECT_EQ(captured_[0].combination->label, "Ctrl + K");
  ASSERT_TRUE(wait_for([this] { return !grabs_.whole_keyboard; }));
  xdotool("key a");
  const auto seen = window_presses_until(XK_a);
  EXPECT_TRUE(contains(seen, XK_a)) << "keys reach the window again after the capture";
  EXPECT_FALSE(contains(seen, XK_k)) << "the captured key was swallowed";
  EXPECT_FALSE(contains(seen, XK_Control_L));
}

// A keypad key captured as the trigger is kept from the applications alone: the keypad's
// other keys, the 105-key board's extra key and the navigation key it doubles still reach
// the focused window.
TEST_F(HookDesktop, ACapturedKeypadKeySwallowsOnlyItself) {
  start_hook();
  open_focused_window();
  start_capture();
  ASSERT_TRUE(wait_for([this] { return grabs_.whole_keyboard; }));
  tap_keycode_with_ctrl(level0_keycode(XK_KP_Home));
  ASSERT_TRUE(wait_for([this] { return !captured_.empty(); }));
  ASSERT_TRUE(captured_[0].combination.has_value());
  const CustomHotkeySpec captured = *captured_[0].combination;
  EXPECT_EQ(captured.vk_code, 0x67u);
  EXPECT_EQ(captured.modifiers, kModCtrl);

  set_trigger_config(hook_, {TriggerKey::custom, captured, TriggerBehavior::tapToggle});
  ASSERT_TRUE(wait_for([this] { return grabs_.combination && !grabs_.whole_keyboard; }));
  const KeySym others[] = {XK_KP_End, XK_less, XK_KP_Insert, XK_Home, XK_KP_Up};
  for (KeySym other : others) {
    const unsigned code = level0_keycode(other);
    ASSERT_NE(code, 0u) << XKeysymToString(other) << " is on the keyboard";
    tap_keycode_with_ctrl(code);
  }
  tap_keycode_with_ctrl(level0_keycode(XK_KP_Home));
  xdotool("key a");
  const auto seen = window_presses_until(XK_a);
  for (KeySym other : others) EXPECT_TRUE(contains(seen, other)) << XKeysymToString(other) << " reached the window";
  EXPECT_FALSE(contains(seen, XK_KP_Home)) << "the trigger itself was kept";
  EXPECT_TRUE(wait_for([this] { return calls_[1] == 1; })) << "the trigger starts";
  EXPECT_EQ(calls(1), 1) << "and nothing else did";
}

// On a German board ü and ß are keys of their own: captured with Ctrl each becomes the
// trigger, and is kept from the window alone; the keys beside it, and the key without Ctrl,
// still arrive. The layout changes after the hook started, as a user switches it.
TEST_F(HookDesktop, GermanKeysAreCapturedAndEachTriggerSwallowsOnlyItself) {
  start_hook();
  const KeyboardLayout german(display_, "de");
  open_focused_window();
  struct Case {
    const char* name;
    KeySym key;
    std::uint32_t vk;
    const char* label;
  };
  const Case cases[] = {{"ü", XK_udiaeresis, 0xBA, "Ctrl + ;"}, {"ß", XK_ssharp, 0xDB, "Ctrl + ["}};
  const KeySym keys[] = {XK_udiaeresis, XK_ssharp,      XK_odiaeresis, XK_adiaeresis, XK_z,
                         XK_y,          XK_numbersign,  XK_less,       XK_plus,       XK_minus};
  int starts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);
      captured_.clear();
    }
    start_capture();
    ASSERT_TRUE(wait_for([this] { return grabs_.whole_keyboard; }));
    tap_keycode_with_ctrl(level0_keycode(c.key));
    ASSERT_TRUE(wait_for([this] { return !captured_.empty(); }));
    ASSERT_TRUE(captured_[0].combination.has_value());
    const CustomHotkeySpec captured = *captured_[0].combination;
    EXPECT_EQ(captured.vk_code, c.vk);
    EXPECT_EQ(captured.modifiers, kModCtrl);
    EXPECT_EQ(captured.label, c.label);

    set_trigger_config(hook_, {TriggerKey::custom, captured, TriggerBehavior::tapToggle});
    hook_.lock()->dictation_active = false;
    ASSERT_TRUE(wait_for([&] { return grabs_.combination && grabs_.combination->vk == c.vk && !grabs_.whole_keyboard; }));
    for (KeySym key : keys) {
      ASSERT_NE(level0_keycode(key), 0u) << XKeysymToString(key) << " is on the board";
      if (key != c.key) tap_keycode_with_ctrl(level0_keycode(key));
    }
    tap_keycode_with_ctrl(level0_keycode(c.key));
    XTestFakeKeyEvent(display_, level0_keycode(c.key), True, CurrentTime);
    XTestFakeKeyEvent(display_, level0_keycode(c.key), False, CurrentTime);
    XSync(display_, False);
    xdotool("key a");
    const auto seen = window_presses_until(XK_a);
    for (KeySym key : keys) {
      if (key == c.key) continue;
      EXPECT_TRUE(contains(seen, key)) << XKeysymToString(key) << " reached the window";
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), c.key), 1) << "only the key without Ctrl arrives";
    ++starts;
    EXPECT_TRUE(wait_for([&] { return calls_[1] == starts; })) << "the trigger starts";
  }
  EXPECT_EQ(calls(1), 2) << "and nothing else did";
}

// With two layouts the trigger is the key that gives its code in the active one: Ctrl+Z
// moves to the key at the US Y when the German group is locked, and back.
TEST_F(HookDesktop, TheTriggerFollowsTheActiveLayoutGroup) {
  const KeyboardLayout layouts(display_, "us,de");
  const unsigned us_z = level0_keycode(XK_z), us_y = level0_keycode(XK_y), a = level0_keycode(XK_a);
  set_trigger_config(hook_, {TriggerKey::custom, {0x5A, kModCtrl, "Ctrl + Z"}, TriggerBehavior::tapToggle});
  start_hook();
  ASSERT_TRUE(wait_for([this] { return grabs_.combination.has_value(); }));
  open_focused_window();
  auto lock_group = [&](int group) {
    const int reports = grab_reports_;
    XkbLockGroup(display_, XkbUseCoreKbd, group);
    XSync(display_, False);
    return wait_for([&] { return grab_reports_ > reports && grabs_.combination.has_value(); });
  };
  auto tap = [&](unsigned code) {
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XSync(display_, False);
  };
  ASSERT_TRUE(lock_group(1)) << "the grab moved with the group";
  tap_keycode_with_ctrl(us_z);  // types y now
  tap_keycode_with_ctrl(us_y);  // types z now
  tap(a);
  auto seen = window_keycodes_until(a);
  EXPECT_TRUE(contains(seen, us_z)) << "Ctrl+y reaches the window";
  EXPECT_FALSE(contains(seen, us_y)) << "Ctrl+z was kept";
  // The start asks for the Esc grab: that change must not pass for the group's.
  ASSERT_TRUE(wait_for([this] { return calls_[1] == 1 && grabs_.escape; })) << "and starts";

  ASSERT_TRUE(lock_group(0));
  tap_keycode_with_ctrl(us_y);
  tap_keycode_with_ctrl(us_z);
  tap(a);
  seen = window_keycodes_until(a);
  EXPECT_TRUE(contains(seen, us_y));
  EXPECT_FALSE(contains(seen, us_z));
  EXPECT_TRUE(wait_for([this] { return calls_[2] == 1; }))
      << "the US Ctrl+Z finishes; starts " << calls(1) << ", finishes " << calls(2);
}

// Keys the program types while the Esc that cancels is down go to the hook's grab, not the
// window: the hook counts what they would have done to the window's text, so the cancel
// erases only what arrived.
TEST_F(HookDesktop, TheProgramsKeysTakenByTheEscGrabAreCounted) {
  start_hook();
  open_focused_window();
  {
    auto s = hook_.lock();
    s->dictation_active = true;
    ring_grabs_bell(*s);
  }
  ASSERT_TRUE(wait_for([this] { return grabs_.escape; }));
  fake_key(XK_Escape, true);
  ASSERT_TRUE(wait_for([this] { return calls_[3] == 1; })) << "Esc cancels";
  std::vector<platform::InjectedKey> ours;
  for (KeySym sym : {XK_a, XK_b, XK_BackSpace, XK_Shift_L})
    for (bool press : {true, false}) ours.push_back({keycode(sym), press});
  platform::notify_injected_keys(ours);  // what the input backend does before sending
  for (const auto& key : ours) XTestFakeKeyEvent(display_, key.keycode, key.press, CurrentTime);
  XSync(display_, False);
  fake_key(XK_Escape, false);
  fake_key(XK_z, true);
  fake_key(XK_z, false);
  const auto seen = window_presses_until(XK_z);
  ASSERT_TRUE(contains(seen, XK_z));
  EXPECT_FALSE(contains(seen, XK_a)) << "the grab had them";
  EXPECT_TRUE(poll_until([this] { return hook_.lock()->swallowed_text == 1; }))
      << "two characters typed, one erased: " << hook_.lock()->swallowed_text;
}

TEST_F(HookDesktop, NotedInjectedKeysAreNotTheUsers) {
  start_hook();
  const auto alt = static_cast<std::uint32_t>(keycode(XK_Alt_R));
  const platform::InjectedKey ours[] = {{alt, true}, {alt, false}};
  platform::notify_injected_keys(ours);  // what the input backend calls before sending
  fake_key(XK_Alt_R, true);
  fake_key(XK_Alt_R, false);
  fake_key(XK_Alt_R, true);  // now the user's tap
  fake_key(XK_Alt_R, false);
  ASSERT_TRUE(wait_for([this] { return calls_[1] == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls(0), 1) << "one wake: the injected tap was passed over";
  EXPECT_EQ(calls(2), 0) << "the user's tap started, it did not finish an injected start";
}

TEST_F(HookDesktop, ModifiersAreReadFromTheServer) {
  fake_key(XK_Control_L, true);  // held before the hook starts
  start_hook();
  EXPECT_TRUE(hook_.copy().modifier_down[0]) << "left Ctrl read at start";
  fake_key(XK_Control_L, false);
  ASSERT_TRUE(poll_until([this] { return !hook_.copy().modifier_down[0]; })) << "release seen";

  hook_.lock()->modifier_down[2] = true;  // a left Alt release the hook missed
  {
    auto s = hook_.lock();  // the Esc grab changes the grabs
    s->dictation_active = true;
    ring_grabs_bell(*s);
  }
  ASSERT_TRUE(wait_for([this] { return grabs_.escape; }));
  EXPECT_EQ(hook_.copy().modifier_down, (std::array<bool, 8>{})) << "the stale Alt is gone";

  hook_.lock()->modifier_down[4] = true;  // a left Shift release missed, then the focus moves
  open_focused_window();
  xdotool("windowactivate --sync " + std::to_string(window_));
  EXPECT_TRUE(poll_until([this] { return !hook_.copy().modifier_down[4]; })) << "read again on a focus change";
}

TEST(HookDesktopFailure, NoDisplayIsAnErrorNotACrash) {
  platform::X11KeyboardHookOptions options;
  options.display = ":987";
  auto hook = platform::make_x11_keyboard_hook(std::move(options));
  Guarded<HotkeyHookState> record;
  auto scheduler = make_thread_scheduler();
  HookDriver driver(record, *scheduler);
  const auto result = hook->run(driver);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("display"), std::string::npos);
}

}  // namespace
}  // namespace vl::hotkey
