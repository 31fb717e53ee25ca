// The focused-element queries in the desktop session (run inside scripts/with-desktop), made
// by the accessibility reader, a child process (this test binary started as one): the GTK
// text pad in front is read; stopped as a hung application is, it costs one bounded wait and
// is then left alone until the next dictation; and the test's own GTK main loop, with the
// process's own accessibility bridge on it, never waits for any of it. With the test's own
// window in front nothing is asked at all.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/linux/platform_linux.hpp"
#include "system/injector/desktop_apps.hpp"

namespace vl::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the default main context on this thread (the test's GTK loop) while `body` runs on
// another, and gives the loop's longest gap between two 10 ms ticks.
template <class Body>
std::chrono::milliseconds run_beside_the_loop(Body&& body) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  struct Ticks {
    Clock::time_point last = Clock::now();
    Clock::duration longest{};
  } ticks;
  const guint timer = g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto& t = *static_cast<Ticks*>(data);
        const auto now = Clock::now();
        t.longest = std::max(t.longest, now - t.last);
        t.last = now;
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  std::thread worker([&] {
    body();
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  worker.join();
  g_source_remove(timer);
  g_main_loop_unref(loop);
  return std::chrono::duration_cast<std::chrono::milliseconds>(ticks.longest);
}

template <class F>
std::chrono::milliseconds timed(F&& f) {
  const auto began = Clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
}

class AccessibilityReads : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
};

TEST_F(AccessibilityReads, AHungApplicationCostsOneBoundedWaitPerDictationAndNeverTheLoop) {
  auto focus = make_x11_focus_queries();
  ASSERT_TRUE(focus);
  vl::test::TextPad pad;
  ASSERT_TRUE(pad.ready());
  ASSERT_TRUE(vl::test::wait_until([&] { return focus->foreground_app_info().window_title == "Vocalith Test Pad"; }, 10s));
  pad.command("set 你好 world");
  pad.command("select 0 2");

  const auto stall = run_beside_the_loop([&] {
    // A live application answers: its selection, the text around it, its caret.
    // (Each look a dictation of its own: the pad may still be busy starting.)
    FocusedSelection read;
    ASSERT_TRUE(vl::test::wait_until(
        [&] {
          focus->new_dictation();
          return (read = focus->read_focused_selection()).takes_text;
        },
        10s));
    EXPECT_EQ(read.selected_text, "你好");
    EXPECT_EQ(read.element_text, "你好 world");
    EXPECT_EQ(focus->read_focused_element_text(), "你好 world");
    EXPECT_TRUE(focus->caret_rect());

    // Hung: the first question ends unanswered after the reader's call time-out, and the
    // fallbacks see "nothing" (no caret, no selection) ...
    ASSERT_EQ(kill(pad.pid(), SIGSTOP), 0);
    std::optional<Rect> caret;
    const auto first = timed([&] { caret = focus->caret_rect(); });
    EXPECT_FALSE(caret);
    EXPECT_LT(first, 1500ms) << "the first question waits at most its bound";
    // ... and the rest of the dictation never waits for it again: what the pill's caret
    // thread, the context read and the delivery's read ask.
    const auto rest = timed([&] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(focus->caret_rect());
        EXPECT_FALSE(focus->focused_element_rect());
      }
      EXPECT_EQ(focus->read_focused_selection(), FocusedSelection{});
      EXPECT_FALSE(focus->read_focused_element_text());
    });
    EXPECT_LT(rest, 400ms) << "an application that did not answer is not asked again";

    // The next dictation asks again, and once it answers again it is read again.
    focus->new_dictation();
    const auto again = timed([&] { EXPECT_FALSE(focus->caret_rect()); });
    EXPECT_GE(again, kAccessibleCallTimeout * 8 / 10) << "asked again in a new dictation";
    ASSERT_EQ(kill(pad.pid(), SIGCONT), 0);
    focus->new_dictation();
    EXPECT_TRUE(vl::test::wait_until([&] { return focus->caret_rect().has_value(); }, 10s));
    EXPECT_EQ(focus->read_focused_selection().selected_text, "你好");
  });
  kill(pad.pid(), SIGCONT);
  EXPECT_LT(stall, 150ms) << "the GTK loop (and the process's own accessibility bridge) waited for a read";
}

TEST_F(AccessibilityReads, TheProgramsOwnWindowIsNeverAsked) {
  // A window of this process with a focused text field holding text: AT-SPI would give its
  // caret, its text and its bounds.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "accessibility reader test");
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), "自己的窗口 own window");
  gtk_container_add(GTK_CONTAINER(window), entry);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(entry);

  auto focus = make_x11_focus_queries();
  ASSERT_TRUE(focus);
  run_beside_the_loop([&] {
    const auto deadline = Clock::now() + 10s;
    while (focus->foreground_app_info().window_title != "accessibility reader test" && Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(focus->foreground_app_info().window_title, "accessibility reader test");
    for (int i = 0; i < 20; ++i) {  // what the pill's caret thread asks every 140 ms
      EXPECT_FALSE(focus->caret_rect());
      EXPECT_FALSE(focus->focused_element_rect());
    }
    EXPECT_EQ(focus->read_focused_selection(), FocusedSelection{});
    EXPECT_FALSE(focus->read_focused_element_text());
  });
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace vl::platform
