// The AT-SPI client calls and the process's own accessibility bridge, in a GTK program of
// the test's own (run inside scripts/with-desktop): while the GTK loop runs, the calls are
// made on its thread, never beside it; with the program's own window in front the focus
// queries answer "none" without asking the program itself.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/linux/atspi_gate.hpp"
#include "platform/linux/platform_linux.hpp"

namespace vl::platform {
namespace {

using namespace std::chrono_literals;

TEST(AtspiGate, CallsRunOnTheLoopsThreadAndNeverAskTheProgramItself) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const auto gtk_thread = std::this_thread::get_id();
  std::thread::id ran_on;
  ASSERT_TRUE(run_atspi_job([&] { ran_on = std::this_thread::get_id(); }, 1s));
  EXPECT_EQ(ran_on, gtk_thread) << "no loop yet: the caller runs it";

  // A window of this process with a focused text field holding text: AT-SPI would give its
  // caret, its text and its bounds.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "atspi gate test");
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), "自己的窗口 own window");
  gtk_container_add(GTK_CONTAINER(window), entry);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(entry);

  auto focus = make_x11_focus_queries();
  ASSERT_TRUE(focus);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread worker([&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (focus->foreground_app_info().window_title != "atspi gate test" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(focus->foreground_app_info().window_title, "atspi gate test");
    std::thread::id job_thread;
    EXPECT_TRUE(run_atspi_job([&] { job_thread = std::this_thread::get_id(); }, 2s));
    EXPECT_EQ(job_thread, gtk_thread) << "with the loop running, jobs run on its thread";
    for (int i = 0; i < 20; ++i) {  // what the pill's caret thread asks every 140 ms
      EXPECT_FALSE(focus->caret_rect());
      EXPECT_FALSE(focus->focused_element_rect());
    }
    EXPECT_EQ(focus->read_focused_selection(), FocusedSelection{});
    EXPECT_FALSE(focus->read_focused_element_text());
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace vl::platform
