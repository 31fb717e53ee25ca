// The pill overlay as the program configures it: hidden at start, and once shown it takes
// neither the keyboard focus nor the mouse, and stays above a window the user brings to the
// front (run inside scripts/with-desktop).
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/state/test_util.hpp"
#include "lib/app.hpp"
#include "shell/desktop_util.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <gdk/gdkx.h>

namespace {

using namespace std::chrono_literals;

constexpr const char* kCountClicks =
    "window.__clicks = 0; document.addEventListener('mousedown', () => { window.__clicks++; }, true); return 1;";

// Where a window's top-level X window (its frame, when a window manager put it in one) is in
// the stacking order of the root's children, bottom first; -1 when it is not found.
int stacking_place(GtkWidget* widget) {
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  Window w = gdk_x11_window_get_xid(gtk_widget_get_window(widget));
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  for (;;) {
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return -1;
    if (children) XFree(children);
    if (parent == root) break;
    w = parent;
  }
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return -1;
  int place = -1;
  for (unsigned int i = 0; i < count; ++i)
    if (children[i] == w) place = static_cast<int>(i);
  if (children) XFree(children);
  return place;
}

TEST(PillWindow, NeverTakesFocusOrClicks) {
  ASSERT_TRUE(vl::shell::gtk::init_gtk(nullptr, nullptr));
  vl::test::TempDir dir;
  auto shell = vl::shell::gtk::make_gtk_shell(
      {.app_id = "pill.test", .product_name = "t", .windows = vl::lib::window_configs()},
      {.web_data_dir = dir.path / "data", .web_cache_dir = dir.path / "cache"});
  auto handle = shell->handle();
  shell->run(
      [&]() -> std::expected<void, std::string> {
        handle->set_ignore_cursor_events("pill", true);
        EXPECT_TRUE(vl::test::wait_for_page(*shell, "main"));
        EXPECT_TRUE(vl::test::wait_for_page(*shell, "pill"));
        GtkWidget* main = vl::test::find_toplevel("Vocalith — 说话，不要打字");
        GtkWidget* pill = vl::test::find_toplevel("Vocalith Pill");
        EXPECT_TRUE(main && pill);
        if (!main || !pill) return {};
        EXPECT_FALSE(gtk_widget_get_visible(pill)) << "the pill starts hidden";
        EXPECT_TRUE(vl::test::spin_until([&] { return gtk_window_is_active(GTK_WINDOW(main)); }, 5s));

        EXPECT_TRUE(vl::test::eval_in(*shell, "main", kCountClicks));
        EXPECT_TRUE(vl::test::eval_in(*shell, "pill", kCountClicks));
        int x = 0, y = 0;
        gdk_window_get_origin(gtk_widget_get_window(main), &x, &y);
        handle->move_window("pill", x + 300, y + 300);
        handle->show_window("pill");
        EXPECT_TRUE(vl::test::spin_until([&] { return gtk_widget_get_mapped(pill); }, 5s));
        vl::test::spin_for(500ms);
        EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(main))) << "showing the pill moved the focus";
        if (const char* shots = std::getenv("VL_SHOTS_DIR")) {
          (void)std::system(("import -window root '" + std::string(shots) + "/pill-shown.png'").c_str());
        }
        EXPECT_FALSE(gtk_window_is_active(GTK_WINDOW(pill)));

        // The pill covers no more of the desktop than its own 240 × 74.
        int width = 0, height = 0;
        gdk_window_get_geometry(gtk_widget_get_window(pill), nullptr, nullptr, &width, &height);
        EXPECT_EQ(width, 240);
        EXPECT_EQ(height, 74);
        // Clicks anywhere on it land in the window below: its middle and two corners.
        const std::pair<int, int> spots[] = {{120, 37}, {4, 4}, {234, 70}};
        for (const auto& [dx, dy] : spots) {
          const std::string click = "xdotool mousemove " + std::to_string(x + 300 + dx) + " " +
                                    std::to_string(y + 300 + dy) + " click 1";
          EXPECT_EQ(std::system(click.c_str()), 0);
        }
        vl::test::spin_for(500ms);
        EXPECT_EQ(vl::test::eval_in(*shell, "pill", "return window.__clicks;").value_or("?"), "0");
        EXPECT_EQ(vl::test::eval_in(*shell, "main", "return window.__clicks;").value_or("?"), "3")
            << "a click did not reach the window below";
        EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(main)));

        // The window below brought to the front (as a click on it or a switch to it does)
        // stays below the pill.
        gtk_window_present_with_time(GTK_WINDOW(main), gdk_x11_get_server_time(gtk_widget_get_window(main)));
        vl::test::spin_for(500ms);
        EXPECT_GT(stacking_place(pill), stacking_place(main)) << "the pill went below the window in front";
        handle->request_exit(0);
        return {};
      },
      {});
}

}  // namespace
