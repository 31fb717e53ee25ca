/*
 * Checks where the pill is placed, how it moves and when it shows, with fakes for the focus, the
 * screen, the session lock and the shell handle. The placement and easing tests call plain
 * functions with fixed numbers. The movement tests build a PillOverlay, give it a desktop and a
 * handle, and then call set_pill_visible, after which background work queries the fakes and drives
 * the handle. Results therefore arrive on other threads: the handles guard what they record, and
 * the tests poll for it. The level meter's smoothing is checked last.
 */
#include "system/injector/pill.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "support/fake_app_handle.hpp"
#include "support/fake_desktop.hpp"
#include "system/injector/level_meter.hpp"

namespace {

using vl::injector::Point;
using vl::injector::Rect;

TEST(PillPlacement, NearTheCaretOverSeveralWorkAreas) {
  struct Case {
    const char* name;
    Rect caret;
    // Rectangles are left, top, right, bottom in screen coordinates, so a monitor left of the
    // primary one has negative values.
    Rect work;
    Point expected;
  };
  // The pill is 240 by 74 and centred on the caret with a gap of 10: 501 - 120 = 381 and 318 + 10
  // = 328. At the bottom, 1018 + 10 + 74 = 1102 passes 1040, so it goes above: 1000 - 10 - 74 =
  // 916. The side margin is 12, giving 1920 - 240 - 12 = 1668 at the right. In the narrow area
  // that right bound is 48, less than the left bound 112, and the left one wins.
  const Case cases[] = {
      {"below the caret", {500, 300, 502, 318}, {0, 0, 1920, 1040}, {381, 328}},
      {"above at the bottom of the screen", {500, 1000, 502, 1018}, {0, 0, 1920, 1040}, {381, 916}},
      {"right edge clamps", {1899, 300, 1901, 318}, {0, 0, 1920, 1040}, {1668, 328}},
      {"left edge clamps", {3, 300, 5, 318}, {0, 0, 1920, 1040}, {12, 328}},
      {"second monitor to the left, negative coordinates", {-1000, 500, -998, 520}, {-1920, 0, 0, 1050}, {-1119, 530}},
      {"monitor below a taller one", {2500, 1900, 2502, 1918}, {1920, 1080, 3840, 1920}, {2381, 1816}},
      {"work area narrower than the pill: its left edge plus the margin", {110, 50, 112, 70}, {100, 0, 300, 600}, {112, 80}},
      {"work area too low for the bounds above: its top plus the margin", {400, 40, 402, 60}, {0, 0, 1920, 60}, {281, 8}},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::injector::pill_position_near_caret(c.caret, c.work), c.expected) << c.name;
}

TEST(PillPlacement, WindowFallbackAndNearestMonitor) {
  // Centred on the window, with the pill's lower edge 32 above the window's: 500 - 120 = 380 and
  // 700 - 32 - 74 = 594.
  EXPECT_EQ(vl::injector::pill_position_near_window({100, 100, 900, 700}, {0, 0, 1920, 1040}), (Point{380, 594}));
  EXPECT_EQ(vl::injector::pill_position_near_window({0, 0, 100, 50}, {0, 0, 150, 100}), (Point{12, 16}))
      << "tiny work area: no inverted clamp";
  EXPECT_EQ(vl::injector::pill_position_bottom_centre({0, 0, 1920, 1040}), (Point{840, 942}));

  const std::vector<Rect> areas{{0, 0, 1920, 1040}, {1920, 0, 3200, 1024}};
  // The window covers 120 px of the first area's width and 680 px of the second's at equal height,
  // so the second wins.
  EXPECT_EQ(vl::injector::nearest_work_area(areas, {1800, 100, 2600, 600}), areas[1]) << "most overlap";
  EXPECT_EQ(vl::injector::nearest_work_area(areas, {4000, 100, 4100, 200}), areas[1]) << "off every monitor";
  EXPECT_EQ(vl::injector::nearest_work_area({}, {0, 0, 1, 1}), std::nullopt);
}

TEST(PillPlacement, CaretThenElementThenWindow) {
  auto focus = std::make_shared<vl::test::FakeFocus>();
  auto screen = std::make_shared<vl::test::FakeScreen>();
  vl::injector::Desktop desktop{.focus = focus, .screen = screen};
  focus->set({.window = 1, .caret = Rect{500, 300, 501, 318}, .element_rect = Rect{100, 100, 600, 400},
              .window_rect = Rect{0, 0, 1000, 800}});
  EXPECT_EQ(vl::injector::caret_screen_position(desktop), (Point{381, 328}));
  focus->update([](auto& a) { a.caret.reset(); });
  // Without a caret the focused element takes its place under the same rule: 350 - 120 = 230 and
  // 400 + 10 = 410.
  EXPECT_EQ(vl::injector::caret_screen_position(desktop), (Point{230, 410}));
  // A 5 by 5 element is too small to be used as an anchor, so the window decides: 500 - 120 = 380
  // and 800 - 32 - 74 = 694.
  focus->update([](auto& a) { a.element_rect = Rect{0, 0, 5, 5}; });
  EXPECT_EQ(vl::injector::caret_screen_position(desktop), (Point{380, 694}));
  focus->update([](auto& a) {
    a.window.reset();
    a.window_rect.reset();
  });
  EXPECT_EQ(vl::injector::caret_screen_position(desktop), std::nullopt);
  // With no work area to go by, the fallback still gives a point, the same as the bottom centre of
  // a 1920 by 1040 area.
  screen->set({}, std::nullopt);
  EXPECT_EQ(vl::injector::fallback_pill_position(desktop), (Point{840, 942}));
}

TEST(PillMovement, JumpsFarTargetsAndEasesNearOnes) {
  EXPECT_EQ(vl::injector::lerp_step({0, 0}, {300, 0}), (std::pair<double, double>{300, 0}));
  auto p = vl::injector::lerp_step({0, 0}, {100, 0});
  ASSERT_TRUE(p);
  // A near target is approached by a fifth of the remaining distance: 100 / 5 = 20, then 20 + 80 /
  // 5 = 36.
  EXPECT_DOUBLE_EQ(p->first, 20);
  p = vl::injector::lerp_step(*p, {100, 0});
  EXPECT_DOUBLE_EQ(p->first, 36);
  // Counts the two steps above. Each step leaves 0.8 of the distance, and 100 * 0.8^23 is about
  // 0.59, so an empty result, meaning arrived, is due after some 23 steps.
  int steps = 2;
  while ((p = vl::injector::lerp_step(*p, {100, 0})) && steps < 100) ++steps;
  EXPECT_LT(steps, 100) << "arrives within 0.6 px";
  // Halves round away from zero, and values beyond 32 bits saturate instead of overflowing.
  EXPECT_EQ(vl::injector::round_position({2.5, -2.5}), (Point{3, -3}));
  EXPECT_EQ(vl::injector::round_position({1e12, -1e12}), (Point{INT32_MAX, INT32_MIN}));
}

// A shell handle whose pill window exists and remembers where it was last moved.
class MovedHandle : public vl::test::FakeAppHandle {
 public:
  bool has_window(std::string_view label) override { return label == "pill"; }
  void move_window(std::string_view, int x, int y) override {
    // The pill is moved from its movement thread while the test reads the position from its own.
    std::lock_guard lock(mutex_);
    at_ = Point{x, y};
  }
  Point at() {
    std::lock_guard lock(mutex_);
    return at_;
  }

 private:
  std::mutex mutex_;
  Point at_{};
};

// Counts shows and hides on top of the position. The counters are atomic because the calls may
// come from the overlay's threads.
class ShownHandle : public MovedHandle {
 public:
  void show_window(std::string_view) override { ++shows; }
  void hide_window(std::string_view) override { ++hides; }
  std::atomic<int> shows{0}, hides{0};
};

// Polls every 5 ms for about 2 s. The condition is evaluated once more at the end, so it must
// still hold then.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

// Once arrived the movement thread waits for the target to change: it must still wake for
// a caret that moves on, however long the pill stayed put.
TEST(PillMovement, FollowsTheCaretAgainAfterArriving) {
  auto focus = std::make_shared<vl::test::FakeFocus>();
  auto overlay = std::make_shared<vl::injector::PillOverlay>();
  overlay->desktop = {.focus = focus, .screen = std::make_shared<vl::test::FakeScreen>()};
  overlay->sample_period = std::chrono::milliseconds(5);
  overlay->move_period = std::chrono::milliseconds(1);
  auto handle = std::make_shared<MovedHandle>();
  overlay->app_handle.replace(handle);
  focus->set({.window = 1, .caret = Rect{500, 300, 501, 318}, .window_rect = Rect{0, 0, 1000, 800}});
  vl::injector::set_pill_visible(overlay, true);
  EXPECT_TRUE(eventually([&] { return handle->at() == Point{381, 328}; }));
  // Gives the movement thread time to arrive and start waiting, the state this test is about.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The first caret lies about 40 px to the right of the old one, the second 200 px further down,
  // so both axes are followed.
  for (const Rect caret : {Rect{540, 300, 542, 318}, Rect{540, 500, 542, 518}}) {
    focus->update([&](auto& a) { a.caret = caret; });
    const Point near = vl::injector::pill_position_near_caret(caret, vl::injector::kFallbackWorkArea);
    // Easing stops within 0.6 px of the target: the window may end a pixel short.
    EXPECT_TRUE(eventually([&] {
      const Point at = handle->at();
      return std::abs(at.x - near.x) <= 1 && std::abs(at.y - near.y) <= 1;
    })) << "stayed at " << handle->at().x << "," << handle->at().y;
  }
  vl::injector::set_pill_visible(overlay, false);
}

// The caret query of a show may take long (an application in front that does not answer
// costs the query its whole bound): the phase setter never waits for it, the pill shows
// once it has answered, and a hide that came meanwhile wins.
TEST(PillMovement, AShowNeverWaitsForTheCaretAndAHideMeanwhileWins) {
  class SlowFocus : public vl::test::FakeFocus {
   public:
    std::optional<Rect> caret_rect() override {
      // Only the first query signals and blocks; later ones pass straight through. A second
      // set_value on the same promise would throw.
      if (!asked_.exchange(true)) {
        asked.set_value();
        answer.wait();
      }
      return FakeFocus::caret_rect();
    }
    std::promise<void> asked, release;
    // Declared after `release`, since members are initialised in order and this one takes its
    // future from it.
    std::shared_future<void> answer = release.get_future().share();

   private:
    std::atomic<bool> asked_{false};
  };
  for (const bool hide_meanwhile : {false, true}) {
    SCOPED_TRACE(hide_meanwhile ? "hidden before the caret answered" : "left shown");
    auto focus = std::make_shared<SlowFocus>();
    auto overlay = std::make_shared<vl::injector::PillOverlay>();
    overlay->desktop = {.focus = focus, .screen = std::make_shared<vl::test::FakeScreen>()};
    overlay->sample_period = std::chrono::milliseconds(5);
    auto handle = std::make_shared<ShownHandle>();
    overlay->app_handle.replace(handle);
    focus->set({.window = 1, .caret = Rect{500, 300, 501, 318}, .window_rect = Rect{0, 0, 1000, 800}});

    vl::injector::set_pill_visible(overlay, true);  // returns while the caret query waits
    // From here on the show is known to be inside the query, so a count of zero proves that it
    // waits for the answer.
    focus->asked.get_future().wait();
    EXPECT_EQ(handle->shows.load(), 0);
    if (hide_meanwhile) vl::injector::set_pill_visible(overlay, false);
    focus->release.set_value();
    if (hide_meanwhile) {
      // A show that must not happen gives nothing to wait for, so a late one gets 50 ms to turn
      // up.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(handle->shows.load(), 0) << "a late show after the hide";
      EXPECT_EQ(handle->hides.load(), 1);
    } else {
      EXPECT_TRUE(eventually([&] { return handle->shows.load() == 1; }));
      // Read as soon as the show is counted, so the move has to come before the show.
      EXPECT_EQ(handle->at(), (Point{381, 328})) << "near the caret";
      vl::injector::set_pill_visible(overlay, false);
    }
  }
}

// Drawn over a locker the pill would show on the lock screen: it stays hidden while the
// screen is locked, also when the lock comes while it shows, and is back after the unlock.
TEST(PillMovement, StaysHiddenWhileTheScreenIsLocked) {
  auto focus = std::make_shared<vl::test::FakeFocus>();
  auto lock = std::make_shared<vl::test::FakeSessionLock>();
  auto overlay = std::make_shared<vl::injector::PillOverlay>();
  overlay->desktop = {.focus = focus, .screen = std::make_shared<vl::test::FakeScreen>(), .session_lock = lock};
  overlay->sample_period = std::chrono::milliseconds(5);
  auto handle = std::make_shared<ShownHandle>();
  overlay->app_handle.replace(handle);
  focus->set({.window = 1, .caret = Rect{500, 300, 501, 318}, .window_rect = Rect{0, 0, 1000, 800}});

  lock->set_locked(true);
  vl::injector::set_pill_visible(overlay, true);
  // Three lock queries mean the overlay has looked repeatedly, so the zero below is not just a
  // show yet to come.
  EXPECT_TRUE(eventually([&] { return lock->asked() >= 3; }));
  EXPECT_EQ(handle->shows.load(), 0) << "shown on a locked screen";
  lock->set_locked(false);
  EXPECT_TRUE(eventually([&] { return handle->shows.load() == 1; }));
  lock->set_locked(true);
  EXPECT_TRUE(eventually([&] { return handle->hides.load() == 1; }));
  lock->set_locked(false);
  // No new set_pill_visible call is made: the request to be visible outlasts the lock.
  EXPECT_TRUE(eventually([&] { return handle->shows.load() == 2; }));
  vl::injector::set_pill_visible(overlay, false);
}

TEST(LevelMeter, AttackAndReleaseSteps) {
  vl::injector::LevelMeter m{.raw_level = 1.0f, .smoothed_level = 0.06f};
  // Rising covers 0.38 of the gap per step: 0.06 + 0.38 * 0.94 = 0.4172. Falling is slower at
  // 0.14: 1 - 0.14 * 0.94 = 0.8684.
  EXPECT_NEAR(vl::injector::smooth_level_step(m), 0.4172f, 1e-6);
  m = {.raw_level = 0.06f, .smoothed_level = 1.0f};
  EXPECT_NEAR(vl::injector::smooth_level_step(m), 0.8684f, 1e-6);
}

}  // namespace
