// Typing, erasing, pasting and reading back in real X applications (the GTK text pad and
// xterm) through the real backends: XTest, the program's own selection owner, EWMH and
// AT-SPI. Run inside scripts/with-desktop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "desktop_apps.hpp"
#include "common/text.hpp"
#include "platform/linux/platform_linux.hpp"
#include "platform/linux/typing_plan.hpp"
#include "platform/linux/x11_util.hpp"
#include "system/injector/delivery.hpp"
#include "system/injector/typing.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using vl::test::sh;
using vl::test::wait_until;

struct Backends {
  std::shared_ptr<vl::platform::SyntheticInput> input = vl::platform::make_xtest_input();
  std::shared_ptr<vl::platform::Clipboard> clipboard = vl::platform::make_x11_clipboard();
  std::shared_ptr<vl::platform::FocusQueries> focus = vl::platform::make_x11_focus_queries();
  std::shared_ptr<vl::platform::Screen> screen = vl::platform::make_x11_screen();
};

Backends& backends() {
  static Backends b;
  return b;
}

// Puts `text` on `selection` with xclip, as the user copying in another application would,
// and waits until it is there: xclip returns before its background process has taken the
// selection, and a paste begun before that would see the user copy over it.
bool copy_with_xclip(const std::string& text, const std::string& selection = "clipboard") {
  sh("printf '%s' '" + text + "' | xclip -selection " + selection + " -i >/dev/null 2>&1");
  return wait_until([&] { return sh("xclip -o -selection " + selection) == text; }, 5s);
}

// The keyboard mapping as the core protocol hands it out: `per` keysyms for each keycode
// from `min` to `max`.
struct Keymap {
  int min = 0;
  int max = 0;
  int per = 0;
  std::vector<unsigned long> syms;

  std::span<const unsigned long> row(int keycode) const {
    const auto at = static_cast<std::size_t>(keycode - min) * static_cast<std::size_t>(per);
    if (keycode < min || at >= syms.size()) return {};
    return std::span(syms).subspan(at, static_cast<std::size_t>(per));
  }
  bool holds_nothing(int keycode) const {
    return std::ranges::all_of(row(keycode), [](unsigned long sym) { return sym == 0; });
  }
  bool holds(int keycode, unsigned long sym) const {
    const auto keysyms = row(keycode);
    return std::ranges::find(keysyms, sym) != keysyms.end();
  }
  bool anywhere(unsigned long sym) const { return std::ranges::find(syms, sym) != syms.end(); }
};

Keymap read_keymap(Display* d) {
  Keymap map;
  XDisplayKeycodes(d, &map.min, &map.max);
  const int count = map.max - map.min + 1;
  if (KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(map.min), count, &map.per)) {
    map.syms.assign(syms, syms + static_cast<std::size_t>(map.per) * static_cast<std::size_t>(count));
    XFree(syms);
  }
  return map;
}

// The keycodes an XTest backend starting now takes for spares: the empty ones, and the ones
// a backend that is gone left holding its characters (listed on the root window next to a
// selection nobody owns any more).
std::vector<int> spares_of_a_start(Display* d, const Keymap& map) {
  std::vector<unsigned int> left_over;
  const auto listed =
      vl::platform::x11::get_cardinals(d, DefaultRootWindow(d), vl::platform::x11::atom(d, "_VOCALITH_SPARE_KEYCODES"));
  for (std::size_t i = 0; i + 1 < listed.size(); i += 2) {
    if (XGetSelectionOwner(d, static_cast<Atom>(listed[i])) == None) {
      left_over.push_back(static_cast<unsigned int>(listed[i + 1]));
    }
  }
  std::vector<int> keycodes;
  for (const auto& spare : vl::platform::choose_spare_keys(map.syms, map.per, map.min, left_over)) {
    keycodes.push_back(static_cast<int>(spare.keycode));
  }
  return keycodes;
}

// Gives every keycode back the keysyms it held when this was made, once it goes: the keymap
// outlives the processes that change it, and a test that leaves spares pointed (or empties
// ones an earlier process left pointed) would hand the tests after it another keymap.
class KeymapKept {
 public:
  explicit KeymapKept(Display* d) : d_(d), start_(read_keymap(d)) {}
  ~KeymapKept() {
    const Keymap now = read_keymap(d_);
    for (int keycode = start_.min; keycode <= start_.max; ++keycode) {
      const auto row = start_.row(keycode);
      if (std::ranges::equal(row, now.row(keycode))) continue;
      std::vector<KeySym> syms(row.begin(), row.end());
      XChangeKeyboardMapping(d_, keycode, start_.per, syms.data(), 1);
    }
    XSync(d_, False);
  }
  KeymapKept(const KeymapKept&) = delete;
  KeymapKept& operator=(const KeymapKept&) = delete;
  const Keymap& start() const { return start_; }

 private:
  Display* d_;
  Keymap start_;
};

// The program ends without emptying the keycodes it pointed at characters outside the keymap:
// its next start takes them back as its own spares (and empties them when it closes), so it
// still types such characters when the ended process had taken every spare keycode there was.
// Measured against the keymap the test finds, whatever earlier tests or processes left in it.
TEST(SpareKeycodes, TheSparesOfAnEndedProcessAreTakenBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto display = vl::platform::x11::open_display();
  ASSERT_TRUE(display) << "no X server";
  Display* d = display.get();
  const KeymapKept kept(d);
  const Keymap& start = kept.start();
  // As many characters as the process gets spares, so it points every one of them: all the
  // keycodes it takes but the first empty one, its key with no effect. Not one more: reusing a
  // spare waits first for the active window to show it read its keys, and openbox keeps naming
  // a closed window active. None is in the keymap already, where it would go out on its key.
  const auto takes = spares_of_a_start(d, start);
  const bool guard = std::ranges::any_of(takes, [&](int keycode) { return start.holds_nothing(keycode); });
  std::u32string characters;
  for (char32_t c = 0x4E00; characters.size() + (guard ? 1 : 0) < takes.size(); ++c) {
    if (!start.anywhere(vl::platform::spare_keysym(c))) characters += c;
  }
  ASSERT_FALSE(characters.empty()) << "no keycode to spare";
  EXPECT_EXIT(
      {
        // The process ends the way the program does, with the backend still open.
        vl::injector::Desktop desktop{.input = vl::platform::make_xtest_input()};
        vl::injector::type_unicode_text(desktop, vl::polish::to_utf8(characters));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");

  const Keymap ended = read_keymap(d);
  std::vector<int> left_pointed;
  for (const int keycode : takes) {
    const auto its_own = [&](char32_t c) { return ended.holds(keycode, vl::platform::spare_keysym(c)); };
    if (std::ranges::any_of(characters, its_own)) left_pointed.push_back(keycode);
  }
  ASSERT_EQ(left_pointed.size(), characters.size())
      << "the ended process should have left a keycode of its own pointed at each of its characters";

  {
    // The next start, with every keycode that was empty taken but the key with no effect.
    // Backends of its own, closed at the end of the block: what closing does is checked too.
    vl::injector::Desktop desktop{.input = vl::platform::make_xtest_input(),
                                  .focus = vl::platform::make_x11_focus_queries()};
    vl::test::TextPad pad;
    ASSERT_TRUE(pad.ready());
    ASSERT_TRUE(wait_until([&] { return desktop.focus->read_focused_selection().takes_text; }, 5s));
    vl::injector::type_unicode_text(desktop, "鹏程");
    EXPECT_TRUE(wait_until([&] { return pad.text() == "鹏程"; }, 3s)) << pad.text();
  }
  // Closed, the next start empties the keycodes it took back, as it does its own spares.
  const Keymap closed = read_keymap(d);
  std::vector<int> still_pointed;
  std::ranges::copy_if(left_pointed, std::back_inserter(still_pointed),
                       [&](int keycode) { return !closed.holds_nothing(keycode); });
  EXPECT_THAT(still_pointed, ::testing::IsEmpty()) << "keycodes that still hold the ended process's characters";
}

struct PadFixture : ::testing::Test {
  vl::test::TextPad pad;
  std::vector<std::thread> restores;
  vl::injector::Desktop desktop{
      .input = backends().input,
      .clipboard = backends().clipboard,
      .focus = backends().focus,
      .screen = backends().screen,
      .spawn = [this](std::function<void()> job) { restores.emplace_back(std::move(job)); },
      .fetch_timeout = 5s,
  };

  void SetUp() override {
    ASSERT_TRUE(backends().input && backends().clipboard && backends().focus) << "no X server";
    ASSERT_TRUE(pad.ready());
    ASSERT_TRUE(wait_until([&] { return desktop.focus->foreground_app_info().window_title == "Vocalith Test Pad"; }, 5s));
    // The view has the keyboard focus once AT-SPI sees a focused text element.
    ASSERT_TRUE(wait_until([&] { return desktop.focus->read_focused_selection().takes_text; }, 5s));
  }
  void TearDown() override {
    for (auto& t : restores) t.join();
  }
  bool pad_reads(const std::string& expected) {
    return wait_until([&] { return pad.text() == expected; }, 3s);
  }
};

TEST_F(PadFixture, ChineseEmojiAndLineBreakReadBackExactlyAndEraseRemovesThem) {
  const std::string typed = "你好，世界😀\r\n第二行 ok";
  const std::string expected = "你好，世界😀\n第二行 ok";
  vl::injector::type_unicode_text(desktop, typed);
  ASSERT_TRUE(pad_reads(expected)) << pad.text();
  EXPECT_EQ(desktop.focus->read_focused_element_text(), expected) << "through AT-SPI";

  // Erase only the second line: exactly that many characters go.
  vl::injector::erase_chars(desktop, 6);
  EXPECT_TRUE(pad_reads("你好，世界😀\n")) << pad.text();
  vl::injector::erase_chars(desktop, 7);
  EXPECT_TRUE(pad_reads("")) << pad.text();
}

TEST_F(PadFixture, RetypeIntoAnotherWindowIsRefused) {
  vl::injector::type_unicode_text(desktop, "预览");
  ASSERT_TRUE(pad_reads("预览"));
  const auto pad_window = desktop.focus->foreground_window();
  ASSERT_TRUE(pad_window);
  EXPECT_EQ(vl::injector::retype_difference(desktop, "预览", "最终", *pad_window + 1), vl::injector::Delivery::on_clipboard);
  EXPECT_EQ(vl::injector::retype_difference(desktop, "预览", "预演", pad_window), vl::injector::Delivery::delivered);
  EXPECT_TRUE(pad_reads("预演")) << pad.text();
}

TEST_F(PadFixture, FocusedSelectionElementTextAndForegroundApp) {
  pad.command("set 第一行\\n选中这段文字 and more");
  pad.command("select 4 10");
  ASSERT_TRUE(wait_until([&] { return !desktop.focus->read_focused_selection().selected_text.empty(); }, 3s));
  const auto sel = desktop.focus->read_focused_selection();
  EXPECT_EQ(sel.selected_text, "选中这段文字");
  EXPECT_EQ(sel.element_text, "第一行\n选中这段文字 and more");
  EXPECT_TRUE(sel.takes_text);
  EXPECT_EQ(desktop.focus->read_focused_element_text(), "第一行\n选中这段文字 and more");
  EXPECT_TRUE(desktop.focus->has_input_target());

  const auto app = desktop.focus->foreground_app_info();
  EXPECT_EQ(app.exe_name, "text_pad");
  EXPECT_EQ(app.process_name, "text_pad");

  const auto caret = desktop.focus->caret_rect();
  const auto window = desktop.focus->foreground_window_rect();
  ASSERT_TRUE(caret && window);
  EXPECT_GT(caret->bottom, caret->top);
  EXPECT_GE(caret->left, window->left);
  EXPECT_LE(caret->right, window->right);
  EXPECT_GE(caret->top, window->top);
  EXPECT_LE(caret->bottom, window->bottom);
}

TEST_F(PadFixture, PasteGivesTheUsersTextBackAfterTheAppFetchedIt) {
  ASSERT_TRUE(copy_with_xclip("用户原来的剪贴板"));
  vl::injector::paste_text(desktop, "粘贴的听写", false);
  EXPECT_TRUE(pad_reads("粘贴的听写")) << pad.text();
  for (auto& t : restores) t.join();
  restores.clear();
  EXPECT_EQ(sh("xclip -o -selection clipboard"), "用户原来的剪贴板");
}

// The clipboard taken ahead of the paste while another application owns it: whoever pastes
// meanwhile still gets the user's text, the pad gets the dictation, and the user's text comes
// back. A copy the user makes after the preparation is what the clipboard keeps.
TEST_F(PadFixture, APreparedPasteKeepsTheUsersClipboard) {
  struct Case {
    const char* name;
    const char* copied_after_preparing;  // null: nothing
    const char* clipboard_after;
  };
  const Case cases[] = {
      {"nothing copied meanwhile", nullptr, "用户原来的剪贴板"},
      {"copied after the preparation", "后来复制的", "后来复制的"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pad.command("clear");
    ASSERT_TRUE(pad_reads(""));
    ASSERT_TRUE(copy_with_xclip("用户原来的剪贴板"));
    desktop.prepared = std::make_shared<vl::injector::PreparedPaste>();
    vl::injector::prepare_paste(desktop, false);
    ASSERT_TRUE(desktop.prepared->lease) << "the clipboard was taken";
    EXPECT_EQ(sh("xclip -o -selection clipboard"), "用户原来的剪贴板");
    if (c.copied_after_preparing) { ASSERT_TRUE(copy_with_xclip(c.copied_after_preparing)); }
    EXPECT_TRUE(vl::injector::paste_text(desktop, "准备好的听写", false));
    EXPECT_TRUE(pad_reads("准备好的听写")) << pad.text();
    for (auto& t : restores) t.join();
    restores.clear();
    desktop.prepared.reset();
    EXPECT_EQ(sh("xclip -o -selection clipboard"), c.clipboard_after);
  }
}

TEST_F(PadFixture, PasteKeepsAnImageOnTheClipboard) {
  const auto png = std::filesystem::temp_directory_path() / "vocalith_clip.png";
  sh("convert -size 7x5 xc:red " + png.string());
  std::ifstream in(png, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(image.empty());
  sh("xclip -selection clipboard -t image/png -i " + png.string() + " >/dev/null 2>&1");
  ASSERT_TRUE(wait_until([&] { return sh("xclip -o -selection clipboard -t image/png") == image; }, 5s));
  vl::injector::paste_text(desktop, "图片之后", false);
  EXPECT_TRUE(pad_reads("图片之后")) << pad.text();
  for (auto& t : restores) t.join();
  restores.clear();
  EXPECT_NE(sh("xclip -o -selection clipboard -t TARGETS").find("image/png"), std::string::npos);
  EXPECT_EQ(sh("xclip -o -selection clipboard -t image/png"), image);
}

TEST_F(PadFixture, ASlowReaderStillGetsTheDictation) {
  ASSERT_TRUE(copy_with_xclip("old clipboard"));
  pad.command("slow 1000");
  // Another client (a clipboard manager copying every new clipboard) reads at once: it gets
  // the dictation, and its read does not count as the pad's.
  std::string manager_read;
  std::thread manager([&] {
    std::this_thread::sleep_for(200ms);
    manager_read = sh("xclip -o -selection clipboard");
  });
  EXPECT_TRUE(vl::injector::paste_text(desktop, "慢慢读的听写", false));
  manager.join();
  EXPECT_EQ(manager_read, "慢慢读的听写");
  EXPECT_TRUE(wait_until([&] { return pad.text() == "慢慢读的听写"; }, 4s)) << pad.text();
  for (auto& t : restores) t.join();
  restores.clear();
  EXPECT_EQ(sh("xclip -o -selection clipboard"), "old clipboard");
}

TEST_F(PadFixture, ARestoreNeverOverwritesWhatTheUserCopiedMeanwhile) {
  ASSERT_TRUE(copy_with_xclip("before"));
  // The user copies after the pad fetched the dictation and before the restore.
  desktop.restore_grace = 1500ms;
  EXPECT_TRUE(vl::injector::paste_text(desktop, "听写", false));
  ASSERT_TRUE(copy_with_xclip("copied meanwhile"));
  for (auto& t : restores) t.join();
  restores.clear();
  EXPECT_EQ(sh("xclip -o -selection clipboard"), "copied meanwhile");
}

// The user copies in another application just as a paste takes the clipboard: whichever
// comes first at the server, the user's copy is what the clipboard holds once the paste is
// over, never the paste's text, an older content, or an owner that answers nothing. The
// copy lands at varying moments around the paste, so some rounds hit the race.
TEST(PasteRace, ACopyAtTheMomentOfAPasteIsWhatTheClipboardKeeps) {
  auto& clipboard = *backends().clipboard;
  std::vector<int> lost;
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(clipboard.write_text("older " + std::to_string(round)));
    sh("printf 'user copy' | xclip -selection clipboard -i >/dev/null 2>&1");
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 10)));
    // A paste's take and give-back as the paste makes them, a refused take tried again.
    for (int attempt = 0; attempt < vl::injector::kClipboardAttempts; ++attempt) {
      if (auto lease = clipboard.begin_paste("dictation", false)) {
        (*lease)->restore();
        break;
      }
    }
    // xclip's background process may take the selection only now; once it has lost the
    // selection it is gone, and its copy with it.
    if (!wait_until([] { return sh("timeout 3 xclip -o -selection clipboard") == "user copy"; }, 3s))
      lost.push_back(round);
  }
  EXPECT_TRUE(lost.empty()) << "the user's copy was lost in " << lost.size() << " of 20 rounds";
}

TEST(TerminalPaste, ShiftInsertPastesAndBothSelectionsComeBack) {
  ASSERT_FALSE(sh("command -v xterm").empty()) << "xterm is not installed";
  const auto out = std::filesystem::temp_directory_path() / "vocalith_term.txt";
  std::filesystem::remove(out);
  ASSERT_TRUE(copy_with_xclip("clip before"));
  ASSERT_TRUE(copy_with_xclip("primary before", "primary"));
  vl::test::Child term({"xterm", "-u8", "-title", "Vocalith Term", "-e", "sh", "-c", "cat > " + out.string()});
  std::vector<std::thread> restores;
  vl::injector::Desktop desktop{
      .input = backends().input,
      .clipboard = backends().clipboard,
      .focus = backends().focus,
      .spawn = [&](std::function<void()> job) { restores.emplace_back(std::move(job)); },
  };
  ASSERT_TRUE(wait_until([&] { return desktop.focus->foreground_app_info().window_title == "Vocalith Term"; }, 8s));
  std::this_thread::sleep_for(300ms);
  vl::injector::paste_text(desktop, "终端粘贴 ok\n", true);
  EXPECT_TRUE(wait_until(
      [&] {
        std::ifstream f(out);
        std::string s((std::istreambuf_iterator<char>(f)), {});
        return s == "终端粘贴 ok\n";
      },
      4s));
  for (auto& t : restores) t.join();
  EXPECT_EQ(sh("xclip -o -selection clipboard"), "clip before");
  EXPECT_EQ(sh("xclip -o -selection primary"), "primary before");
}

// Windows that take no text: a desktop and a dock the window manager made active, and an
// active window that has gone away (openbox leaves _NET_ACTIVE_WINDOW naming the window
// that closed). None is a target; a normal window is, and is known by its class.
TEST(NoTarget, TheDesktopADockAndAClosedWindowAreNothingInFront) {
  auto& focus = *backends().focus;
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  for (const char* kind : {"_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK"}) {
    SCOPED_TRACE(kind);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 300, 200, 0, 0, 0);
    const long value = static_cast<long>(XInternAtom(d, kind, False));
    XChangeProperty(d, w, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
    XMapWindow(d, w);
    XSync(d, False);
    std::this_thread::sleep_for(300ms);
    sh("xdotool windowactivate --sync " + std::to_string(w) + " 2>/dev/null");
    ASSERT_TRUE(wait_until([&] { return sh("xdotool getactivewindow") == std::to_string(w) + "\n"; }, 3s));
    EXPECT_EQ(focus.foreground_window(), std::nullopt);
    EXPECT_FALSE(focus.foreground_app_info().present);
    EXPECT_FALSE(focus.has_input_target());
    XDestroyWindow(d, w);
    XSync(d, False);
  }
  XCloseDisplay(d);

  std::optional<std::uint64_t> pad_window;
  {
    vl::test::TextPad pad;
    ASSERT_TRUE(pad.ready());
    ASSERT_TRUE(wait_until([&] { return focus.foreground_app_info().window_title == "Vocalith Test Pad"; }, 5s));
    pad_window = focus.foreground_window();
    ASSERT_TRUE(pad_window);
    const auto app = focus.foreground_app_info();
    EXPECT_TRUE(app.present);
    EXPECT_EQ(app.window_class, "text_pad Text_pad");
  }
  ASSERT_TRUE(wait_until([&] { return !focus.foreground_window(); }, 3s))
      << "the closed window still counts: " << *pad_window;
  EXPECT_EQ(sh("xdotool getactivewindow"), std::to_string(*pad_window) + "\n") << "the window manager's record is stale";
  EXPECT_EQ(focus.foreground_app_info(), vl::platform::ForegroundAppInfo{});
  EXPECT_FALSE(focus.has_input_target());
}

// The window manager's record alone does not say what is in front: a program started hidden
// has its unmapped window named active while the focus sits on a window of the window
// manager's own. Only a viewable active window that holds the focus is in front.
TEST(NoTarget, AnActiveWindowThatIsHiddenOrLacksTheFocusIsNothingInFront) {
  auto& focus = *backends().focus;
  Display* d = XOpenDisplay(nullptr);
  Display* other = XOpenDisplay(nullptr);  // another client, as the window manager is
  ASSERT_TRUE(d && other);
  const Window root = DefaultRootWindow(d);
  const Window w = XCreateSimpleWindow(d, root, 100, 100, 300, 200, 0, 0, 0);
  XSetWindowAttributes unmanaged{};
  unmanaged.override_redirect = True;
  const Window elsewhere = XCreateWindow(other, root, 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                                         CWOverrideRedirect, &unmanaged);
  XMapWindow(other, elsewhere);
  XSync(other, False);
  struct Case {
    const char* name;
    bool mapped;
    bool focus_elsewhere;
    bool in_front;
  } cases[] = {{"hidden, the focus on an unmanaged window", false, true, false},
               {"shown, the focus on another client's window", true, true, false},
               {"shown and focused", true, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mapped) {
      XMapWindow(d, w);
      ASSERT_TRUE(wait_until(
          [&] {
            XWindowAttributes attrs{};
            return XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable;
          },
          3s));
    }
    XSetInputFocus(d, c.focus_elsewhere ? elsewhere : w, RevertToParent, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(300ms);  // the window manager has seen the focus move
    const long active = static_cast<long>(w);
    XChangeProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&active), 1);
    XSync(d, False);
    EXPECT_EQ(focus.foreground_window().has_value(), c.in_front);
    EXPECT_EQ(focus.foreground_app_info().present, c.in_front);
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  XCloseDisplay(other);
}

// A field on the desktop (a rename box) takes text although the desktop itself is no
// target: the desktop's names are given and its focused element is asked too.
TEST(NoTarget, AFieldOnTheDesktopTakesTextTheDesktopItselfDoesNot) {
  auto& focus = *backends().focus;
  vl::test::TextPad desktop("--desktop");
  ASSERT_TRUE(desktop.ready());
  sh("xdotool search --name '^Vocalith Desktop$' windowactivate --sync 2>/dev/null");
  ASSERT_TRUE(wait_until([&] { return focus.foreground_app_info().window_title == "Vocalith Desktop"; }, 5s));
  const auto app = focus.foreground_app_info();
  EXPECT_FALSE(app.present);
  EXPECT_EQ(app.process_name, "text_pad");
  EXPECT_EQ(app.window_class, "text_pad Text_pad");
  EXPECT_EQ(focus.foreground_window(), std::nullopt) << "no keys go to the desktop itself";
  struct Case {
    const char* name;
    bool entry_focused;
  } cases[] = {{"the entry focused", true}, {"the button focused", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.entry_focused) desktop.command("focus button");
    EXPECT_TRUE(wait_until([&] { return focus.read_focused_selection().takes_text == c.entry_focused; }, 3s));
    EXPECT_EQ(focus.has_input_target(), c.entry_focused);
  }
}

}  // namespace
