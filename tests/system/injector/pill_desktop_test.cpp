// The pill window of the GTK shell shown near the caret of a real GTK text window, through
// the real focus and screen backends; it never takes the focus from that window. Run inside
// scripts/with-desktop.
#include <glib.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "core/state/test_util.hpp"
#include "desktop_apps.hpp"
#include "platform/linux/platform_linux.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "system/injector/pill.hpp"

namespace {

using namespace std::chrono_literals;

// Runs the default GLib main context on the calling thread until `done` holds or the time is up.
// Each iteration returns at once when nothing is pending, and `done` is asked again at the end, so
// it must bear repeated calls.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE), g_usleep(2000);
  return done();
}

// Top-left corner of the X window titled `title`, as xdotool reports it.
std::optional<vl::platform::Point> window_position(const std::string& title) {
  // xdotool prints one assignment per line, such as X=381. Its error text is dropped, so a search
  // without a match leaves both values unset and ends in nullopt.
  const auto out = vl::test::sh("xdotool search --name '" + title + "' getwindowgeometry --shell 2>/dev/null");
  std::istringstream in(out);
  std::string line;
  std::optional<int> x, y;
  while (std::getline(in, line)) {
    if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
    if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
  }
  if (!x || !y) return std::nullopt;
  return vl::platform::Point{*x, *y};
}

TEST(PillDesktop, ShownNearTheCaretWithoutTakingTheFocus) {
  ASSERT_TRUE(vl::shell::gtk::init_gtk(nullptr, nullptr));
  vl::test::TextPad pad;
  ASSERT_TRUE(pad.ready());
  auto overlay = std::make_shared<vl::injector::PillOverlay>();
  overlay->desktop.focus = vl::platform::make_x11_focus_queries();
  overlay->desktop.screen = vl::platform::make_x11_screen();
  auto& focus = *overlay->desktop.focus;
  ASSERT_TRUE(vl::test::wait_until([&] { return focus.foreground_app_info().window_title == "Vocalith Test Pad"; }, 5s));
  // The doubled backslash sends a backslash and an n, not a line break, within the command.
  pad.command("set 第一行\\n第二行的末尾");
  ASSERT_TRUE(vl::test::wait_until(
      [&] {
        focus.new_dictation();  // the pad may still be too busy starting to answer
        return focus.caret_rect().has_value();
      },
      5s));

  vl::test::TempDir dir;
  // Created hidden, so that set_pill_visible is what brings it up. The 240 by 74 size is the one
  // the placement arithmetic counts with, and the title differs from the pad's so that
  // window_position can tell them apart.
  vl::shell::WindowConfig pill{.label = "pill", .page = "pill.html", .title = "Vocalith Pill Test", .width = 240,
                               .height = 74, .resizable = false, .visible = false, .decorations = false,
                               .always_on_top = true, .skip_taskbar = true, .focus_on_create = false,
                               .shadow = false, .never_focus = true};
  // `dir` is declared before the shell and so outlives it: the web data folders are removed after
  // the shell is gone.
  auto shell = vl::shell::gtk::make_gtk_shell({.app_id = "pill.test", .product_name = "t", .windows = {pill}},
                                              {.web_data_dir = dir.path / "data", .web_cache_dir = dir.path / "cache"});
  auto handle = shell->handle();
  overlay->app_handle.replace(handle);
  shell->run(
      [&]() -> std::expected<void, std::string> {
        auto caret = focus.caret_rect();
        auto window = focus.foreground_window_rect();
        EXPECT_TRUE(caret && window);
        vl::injector::set_pill_visible(overlay, true);
        // The condition is constantly false, which turns this into a fixed 1.5 s of event
        // handling. The callback holds up the main loop, so the show and the move need it pumped
        // here.
        spin_until([] { return false; }, 1500ms);
        const auto expected = vl::injector::caret_screen_position(overlay->desktop);
        const auto at = window_position("Vocalith Pill Test");
        EXPECT_TRUE(expected && at);
        if (expected && at) {
          EXPECT_NEAR(at->x, expected->x, 2);
          EXPECT_NEAR(at->y, expected->y, 2);
          // Also rules out the placement above the caret, which would put the top edge higher than
          // the line.
          EXPECT_GE(at->y, caret->bottom) << "below the caret line";
        }
        EXPECT_EQ(focus.foreground_app_info().window_title, "Vocalith Test Pad") << "the pad keeps the focus";
        EXPECT_TRUE(focus.read_focused_selection().takes_text);
        vl::injector::set_pill_visible(overlay, false);
        spin_until([] { return false; }, 300ms);
        EXPECT_EQ(focus.foreground_app_info().window_title, "Vocalith Test Pad");
        // Ends the main loop, without which run() would not return and the test would hang.
        handle->request_exit(0);
        return {};
      },
      {});
}

}  // namespace
