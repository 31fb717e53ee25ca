// The pill overlay as the program configures it: hidden at start, and once shown it takes
// neither the keyboard focus nor the mouse (run inside scripts/with-desktop).
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/state/test_util.hpp"
#include "lib/app.hpp"
#include "shell/desktop_util.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kCountClicks =
    "window.__clicks = 0; document.addEventListener('mousedown', () => { window.__clicks++; }, true); return 1;";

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
        handle->request_exit(0);
        return {};
      },
      {});
}

}  // namespace
