// Typing and pasting into the GTK text pad the way users' desktops are set up: fcitx5 with
// pinyin active (its GTK module in the pad), IBus with its pinyin engine, and a second keyboard
// layout locked. The text must arrive exactly and the input method must be as it was. Run
// inside scripts/with-desktop.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/select.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stop_token>
#include <thread>

#include "common/text.hpp"
#include "desktop_apps.hpp"
#include "platform/linux/platform_linux.hpp"
#include "system/injector/delivery.hpp"
#include "system/injector/typing.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vl::test::sh;
using vl::test::wait_until;

// How long a condition of the desktop may take to come true: the pad's focus, its text, an
// input method's answer. Bounds for a test that hangs; on a busy machine, with an input
// method starting beside it, a few seconds are not enough.
constexpr auto kDesktopLimit = 30s;

// Latin-1 letters go through spares as their own keysyms, which an input method must let
// through like the Unicode ones.
constexpr const char* kText = "hello 世界, café Ñandú 2026 ok";

struct Backends {
  std::shared_ptr<vl::platform::SyntheticInput> input = vl::platform::make_xtest_input();
  std::shared_ptr<vl::platform::Clipboard> clipboard = vl::platform::make_x11_clipboard();
  std::shared_ptr<vl::platform::FocusQueries> focus = vl::platform::make_x11_focus_queries();
};

Backends& backends() {
  static Backends b;
  return b;
}

class TypedIntoThePad : public ::testing::Test {
 protected:
  void open_pad() {
    ASSERT_TRUE(backends().input && backends().clipboard && backends().focus) << "no X server";
    pad_ = std::make_unique<vl::test::TextPad>();
    ASSERT_TRUE(pad_->ready());
    ASSERT_TRUE(wait_until([&] { return desktop_.focus->read_focused_selection().takes_text; }, kDesktopLimit));
  }
  void type_and_paste_exactly(const std::string& text = kText) {
    vl::injector::type_unicode_text(desktop_, text);
    EXPECT_TRUE(wait_until([&] { return pad_->text() == text; }, kDesktopLimit)) << "typed: " << pad_->text();
    pad_->command("clear");
    vl::injector::paste_text(desktop_, text, false);
    EXPECT_TRUE(wait_until([&] { return pad_->text() == text; }, kDesktopLimit)) << "pasted: " << pad_->text();
    for (auto& t : restores_) t.join();
    restores_.clear();
  }

  std::vector<std::thread> restores_;
  vl::injector::Desktop desktop_{
      .input = backends().input,
      .clipboard = backends().clipboard,
      .focus = backends().focus,
      .spawn = [this](std::function<void()> job) { restores_.emplace_back(std::move(job)); },
  };
  std::unique_ptr<vl::test::TextPad> pad_;
};

// A daemon of the test's own, ended with the test.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> argv) : child_(std::move(argv)) {}
  bool running() const { return child_.running(); }

 private:
  vl::test::Child child_;
};

bool bus_name_owned(const std::string& name) {
  return sh("dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:" +
            name + " 2>/dev/null")
             .find("boolean true") != std::string::npos;
}

TEST_F(TypedIntoThePad, Fcitx5PinyinStaysActiveAndTakesNothingOfTheText) {
  ASSERT_FALSE(sh("command -v fcitx5").empty()) << "fcitx5 is not installed";
  const fs::path config = fs::path(std::getenv("XDG_CONFIG_HOME")) / "fcitx5";
  fs::create_directories(config);
  std::ofstream(config / "profile") << "[Groups/0]\nName=Default\nDefault Layout=us\nDefaultIM=pinyin\n\n"
                                       "[Groups/0/Items/0]\nName=keyboard-us\nLayout=\n\n"
                                       "[Groups/0/Items/1]\nName=pinyin\nLayout=\n\n[GroupOrder]\n0=Default\n";
  setenv("GTK_IM_MODULE", "fcitx", 1);
  setenv("XMODIFIERS", "@im=fcitx", 1);
  Daemon fcitx({"fcitx5"});
  ASSERT_TRUE(fcitx.running());
  // fcitx5-remote before fcitx5 owns its name would start a second one over D-Bus.
  ASSERT_TRUE(wait_until([] { return bus_name_owned("org.fcitx.Fcitx5"); }, kDesktopLimit));
  ASSERT_NO_FATAL_FAILURE(open_pad());
  unsetenv("GTK_IM_MODULE");
  unsetenv("XMODIFIERS");
  std::this_thread::sleep_for(500ms);
  // Asked again until it holds: a request that comes before fcitx5 has loaded its engines or
  // taken the pad's input context (both slow on a busy machine) is dropped.
  ASSERT_TRUE(wait_until(
      [] {
        sh("fcitx5-remote -o");
        return sh("fcitx5-remote") == "2\n";
      },
      kDesktopLimit))
      << "pinyin active";
  ASSERT_NO_FATAL_FAILURE(type_and_paste_exactly());
  EXPECT_EQ(sh("fcitx5-remote"), "2\n") << "the input method is as the user left it";
  EXPECT_EQ(sh("fcitx5-remote -n"), "pinyin\n");
}

TEST_F(TypedIntoThePad, IBusPinyinStaysActiveAndTakesNothingOfTheText) {
  ASSERT_FALSE(sh("command -v ibus-daemon").empty()) << "ibus is not installed";
  setenv("GTK_IM_MODULE", "ibus", 1);
  setenv("XMODIFIERS", "@im=ibus", 1);
  Daemon ibus({"ibus-daemon", "--xim", "--replace", "--panel=disable", "--emoji-extension=disable"});
  ASSERT_TRUE(ibus.running());
  ASSERT_TRUE(wait_until(
      [] {
        sh("ibus engine libpinyin >/dev/null 2>&1");
        return sh("ibus engine 2>/dev/null") == "libpinyin\n";
      },
      kDesktopLimit))
      << "no pinyin engine: " << sh("ibus engine 2>&1");
  ASSERT_NO_FATAL_FAILURE(open_pad());
  unsetenv("GTK_IM_MODULE");
  unsetenv("XMODIFIERS");
  std::this_thread::sleep_for(500ms);
  ASSERT_NO_FATAL_FAILURE(type_and_paste_exactly());
  EXPECT_EQ(sh("ibus engine"), "libpinyin\n") << "the input method is as the user left it";
  sh("ibus exit >/dev/null 2>&1");
}

// With us,ru and the Russian group locked, the keys of group 0 would type Cyrillic.
TEST_F(TypedIntoThePad, TheSecondLayoutLockedTypesExactly) {
  ASSERT_FALSE(sh("command -v setxkbmap").empty()) << "setxkbmap is not installed";
  sh("setxkbmap -layout us,ru");
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XkbLockGroup(d, XkbUseCoreKbd, 1);
  XSync(d, False);
  struct Restore {
    Display* d;
    ~Restore() {
      XkbLockGroup(d, XkbUseCoreKbd, 0);
      XCloseDisplay(d);
      sh("setxkbmap -layout us");
    }
  } restore{d};
  ASSERT_NO_FATAL_FAILURE(open_pad());
  ASSERT_NO_FATAL_FAILURE(type_and_paste_exactly());
  XkbStateRec state{};
  XkbGetState(d, XkbUseCoreKbd, &state);
  EXPECT_EQ(state.locked_group, 1) << "the user's group stays locked";
}

// A German board swaps z and y, has ß, ü, ö, ä and < on keys of their own and @, €, [ only
// with AltGr: each character arrives as it is, and Ctrl+V still pastes.
TEST_F(TypedIntoThePad, TheGermanLayoutTypesExactly) {
  ASSERT_FALSE(sh("command -v setxkbmap").empty()) << "setxkbmap is not installed";
  sh("setxkbmap -layout de");
  struct Restore {
    ~Restore() { sh("setxkbmap -layout us"); }
  } restore;
  ASSERT_NO_FATAL_FAILURE(open_pad());
  ASSERT_NO_FATAL_FAILURE(type_and_paste_exactly("Grüße aus Köln: zyZY <ä> ß @ € [1] #+-_ ^°´`"));
}

// A target far behind the keys it was sent must read each key typed through a spare keycode
// before that spare is pointed at another character: xterm, which does not answer the window
// manager's ping and translates a key with the keymap as it is when it gets to the key, an X
// client that does the same on a thread of its own while its main thread sleeps in select,
// and the GTK pad, which answers the ping in order with its keys but fetches the keymap
// afresh once it has changed. A long text with more characters outside the keymap than there
// are spare keycodes (every spare is pointed elsewhere several times) arrives exactly, the
// way the finish delivers it (what the target is not ready to have typed is pasted after
// it): on an idle machine, while the target is far behind (stopped for a while in the middle
// of the typing, as a busy machine stops it, also past the point where its wait is cut), with
// every core kept busy, and with xterm's _NET_WM_PID naming a process other than xterm's that
// sleeps in select as an idle event loop does. A cancel while the typing waits for the
// stopped pad ends the typing at once, and the pad gets exactly what was typed before it.
enum class Target { xterm, pad, reader };

struct SlowTarget {
  const char* name;
  Target target = Target::xterm;
  std::chrono::milliseconds stopped{0};  // stopped this long once the typing began
  bool busy_machine = false;
  bool names_other_process = false;  // xterm's _NET_WM_PID
  std::chrono::milliseconds cancel_after{0};  // the typing's stop requested this long after it began
};

// 435 characters: Chinese (far more distinct ones than spare keycodes), Latin-1 letters that
// go through spares as their own keysyms, and ASCII on the keyboard's own keys.
std::string long_mixed_text() {
  std::string text;
  for (char32_t i = 0; vl::test::TextPad::char_count(text) < 434; ++i) {
    text += vl::polish::to_utf8(static_cast<char32_t>(0x4E00 + i * 53));
    if (i % 16 == 15) text += " é Ñandú ok 我们一起 ";
  }
  return vl::test::TextPad::first_chars(text, 434) + "\n";
}

// Child processes of the test's own, killed with it.
struct Processes {
  std::vector<pid_t> pids;
  ~Processes() {
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
  }
  pid_t start(void (*body)()) {
    const pid_t p = fork();
    if (p == 0) {
      body();
      _exit(0);
    }
    if (p > 0) pids.push_back(p);
    return p;
  }
};

// Sets the active window's _NET_WM_PID, as any client of the display can.
void set_active_window_pid(pid_t pid) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW, &type,
                     &format, &items, &after, &data);
  const Window active = items == 1 ? *reinterpret_cast<Window*>(data) : None;
  if (data) XFree(data);
  ASSERT_NE(active, None);
  const long value = pid;
  XChangeProperty(d, active, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
  XSync(d, False);
  XCloseDisplay(d);
}

class FarBehind : public ::testing::TestWithParam<SlowTarget> {};

TEST_P(FarBehind, ALongMixedTextArrivesExactly) {
  const auto param = GetParam();
  ASSERT_TRUE(param.target != Target::xterm || !sh("command -v xterm").empty()) << "xterm is not installed";
  ASSERT_TRUE(backends().input && backends().focus) << "no X server";
  const auto text = long_mixed_text();
  ASSERT_EQ(vl::test::TextPad::char_count(text), 435u);

  const auto out = fs::temp_directory_path() / ("vocalith_typed_" + std::to_string(getpid()) + ".txt");
  fs::remove(out);
  std::optional<vl::test::Child> term;
  std::optional<vl::test::TextPad> pad;
  if (param.target == Target::xterm) {
    term.emplace(std::vector<std::string>{"xterm", "-u8", "-title", "Vocalith Term", "-e", "sh", "-c", "cat > " + out.string()});
    ASSERT_TRUE(term->running());
  } else if (param.target == Target::reader) {
    term.emplace(std::vector<std::string>{VOCALITH_X_READER, out.string()});
    ASSERT_EQ(term->line(), "ready");
  } else {
    pad.emplace();
    ASSERT_TRUE(pad->ready());
  }
  const pid_t target_pid = term ? term->pid() : pad->pid();
  const std::string title = param.target == Target::xterm   ? "Vocalith Term"
                            : param.target == Target::reader ? "Vocalith Reader"
                                                             : "Vocalith Test Pad";
  ASSERT_TRUE(wait_until([&] { return backends().focus->foreground_app_info().window_title == title; }, kDesktopLimit));
  if (term) {
    // cat is reading once the shell has made the file.
    ASSERT_TRUE(wait_until([&] { return fs::exists(out); }, kDesktopLimit));
  }
  const auto typed = [&] {
    if (pad) return pad->text();
    std::ifstream f(out);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };

  Processes others;
  if (param.names_other_process) {
    set_active_window_pid(others.start([] {
      while (true) select(0, nullptr, nullptr, nullptr, nullptr);
    }));
  }
  if (param.busy_machine) {
    for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i) {
      others.start([] {
        volatile unsigned long spins = 0;
        while (true) spins = spins + 1;
      });
    }
  }
  std::jthread resume;
  if (param.stopped > 0ms) {
    ASSERT_EQ(kill(target_pid, SIGSTOP), 0);
    resume = std::jthread([&] {
      std::this_thread::sleep_for(param.stopped);
      kill(target_pid, SIGCONT);
    });
  }
  // The pasted rest is fetched only once the target runs again.
  vl::injector::Desktop desktop{
      .input = backends().input, .clipboard = backends().clipboard, .focus = backends().focus, .fetch_timeout = kDesktopLimit};
  std::string expected = text;
  if (param.cancel_after > 0ms) {
    std::stop_source cancel;
    std::size_t sent = 0;
    std::jthread typing([&] { sent = vl::injector::type_unicode_text(desktop, text, cancel.get_token()); });
    std::this_thread::sleep_for(param.cancel_after);
    const auto asked = std::chrono::steady_clock::now();
    cancel.request_stop();
    typing.join();
    const auto answered = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    // The wait it ended would last until the pad is cut off for using no processor time.
    EXPECT_LT(answered, 1500ms);
    EXPECT_LT(sent, text.size());
    expected = text.substr(0, sent);
  } else {
    vl::injector::retype_difference(desktop, "", text, std::nullopt);
  }
  if (resume.joinable()) resume.join();
  std::string got;
  const bool exact = wait_until(
      [&] {
        got = typed();
        return got == expected;
      },
      kDesktopLimit);
  fs::remove(out);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i) wrong += got[i] != expected[i];
  EXPECT_TRUE(exact) << wrong << " bytes differ; typed: " << got;
}

INSTANTIATE_TEST_SUITE_P(Typing, FarBehind,
                         ::testing::Values(SlowTarget{"XtermIdle"},
                                           SlowTarget{"XtermStoppedWhileTyped", Target::xterm, 1500ms},
                                           SlowTarget{"XtermOnABusyMachine", Target::xterm, 0ms, true},
                                           SlowTarget{"XtermNamingAnotherProcess", Target::xterm, 0ms, false, true},
                                           SlowTarget{"XtermNamingAnotherProcessOnABusyMachine", Target::xterm, 0ms, true, true},
                                           SlowTarget{"ReaderThreadBesideAMainThreadInSelect", Target::reader},
                                           SlowTarget{"PadStoppedWhileTyped", Target::pad, 1500ms},
                                           SlowTarget{"PadStoppedPastTheStallCut", Target::pad, 4500ms},
                                           SlowTarget{"PadOnABusyMachine", Target::pad, 0ms, true},
                                           SlowTarget{"PadCancelledWhileItsPingWaits", Target::pad, 5000ms, false, false, 1000ms}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
