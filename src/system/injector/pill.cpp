#include "system/injector/pill.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "platform/thread_name.hpp"

namespace vl::injector {

namespace {

using i64 = std::int64_t;

std::int32_t sat(i64 v) {
  return static_cast<std::int32_t>(std::clamp<i64>(v, std::numeric_limits<std::int32_t>::min(),
                                                   std::numeric_limits<std::int32_t>::max()));
}

// Clamps into [low, high]; an area too small for both margins gives the low bound (its
// top-left corner plus the margin) instead of an inverted clamp.
i64 clamp_or_low(i64 v, i64 low, i64 high) { return low > high ? low : std::clamp(v, low, high); }

i64 centre(i64 a, i64 b) { return (a + b) / 2; }  // truncates toward zero

i64 x_near(i64 centre_x, Rect work) {
  return clamp_or_low(centre_x - 120, i64(work.left) + 12, std::max<i64>(work.left, i64(work.right) - 252));
}

i64 overlap(Rect a, Rect b) {
  const i64 w = std::min<i64>(a.right, b.right) - std::max<i64>(a.left, b.left);
  const i64 h = std::min<i64>(a.bottom, b.bottom) - std::max<i64>(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

i64 distance2(Rect area, Point p) {
  const i64 dx = p.x < area.left ? i64(area.left) - p.x : p.x >= area.right ? i64(p.x) - area.right + 1 : 0;
  const i64 dy = p.y < area.top ? i64(area.top) - p.y : p.y >= area.bottom ? i64(p.y) - area.bottom + 1 : 0;
  return dx * dx + dy * dy;
}

Rect work_area_for(Desktop& desktop, Rect rect) {
  if (!desktop.screen) return kFallbackWorkArea;
  return nearest_work_area(desktop.screen->monitor_work_areas(), rect).value_or(kFallbackWorkArea);
}

// The pill is a window the window manager does not stack: shown on a locked screen it would
// be drawn over the locker. It stays hidden while the screen is locked and comes back at the
// first caret sample after the unlock.
bool screen_locked(PillOverlay& overlay) { return injector::screen_locked(overlay.desktop); }

// The first placement and the show: the caret query may wait for an application that does
// not answer (up to its bound), so it runs here, on the caret thread, and nobody waits with
// it; without an answer the pill shows at the next fallback. A hide that came meanwhile wins.
// False when the screen is locked: nothing shows.
bool show_near_caret(PillOverlay& overlay, const std::shared_ptr<std::atomic<bool>>& stop, shell::AppHandle& handle) {
  if (screen_locked(overlay)) return false;
  const Point at = caret_screen_position(overlay.desktop).value_or(fallback_pill_position(overlay.desktop));
  std::lock_guard lock(overlay.showing);
  if (stop->load()) return true;
  overlay.target.replace(at);
  overlay.current.replace({double(at.x), double(at.y)});
  handle.move_window(kPillLabel, at.x, at.y);
  handle.show_window(kPillLabel);
  return true;
}

void pill_caret_loop(PillOverlay& overlay, std::shared_ptr<std::atomic<bool>> stop,
                     std::shared_ptr<shell::AppHandle> handle) {
  bool shown = show_near_caret(overlay, stop, *handle);
  while (!stop->load()) {
    std::this_thread::sleep_for(overlay.sample_period);
    if (stop->load()) break;
    if (screen_locked(overlay)) {
      std::lock_guard lock(overlay.showing);
      if (shown && !stop->load()) handle->hide_window(kPillLabel);
      shown = false;
    } else if (!shown) {
      shown = show_near_caret(overlay, stop, *handle);
    } else if (auto p = caret_screen_position(overlay.desktop)) {
      overlay.target.replace(p);
    }
  }
}

// Steps every 16 ms while the pill is on its way; once it has arrived (or has no target) the
// thread sleeps until the target is replaced, so a pill that stays put wakes nothing sixty
// times a second. A hide replaces the target after setting the stop flag, which ends it.
void pill_lerp_loop(PillOverlay& overlay, std::shared_ptr<std::atomic<bool>> stop,
                    std::shared_ptr<shell::AppHandle> handle) {
  while (!stop->load()) {
    std::this_thread::sleep_for(overlay.move_period);
    const auto target = overlay.target.read();
    std::optional<Point> to;
    if (target.at) {
      auto current = overlay.current.lock();
      if (auto next = lerp_step(*current, *target.at)) {
        *current = *next;
        to = round_position(*next);
      }
    }
    if (stop->load()) break;
    if (to) handle->move_window(kPillLabel, to->x, to->y);
    else overlay.target.wait_past(target.version);
  }
}

}  // namespace

void PillTarget::replace(std::optional<Point> at) {
  {
    std::lock_guard lock(mutex_);
    at_ = at;
    ++version_;
  }
  replaced_.notify_all();
}

std::optional<Point> PillTarget::copy() {
  std::lock_guard lock(mutex_);
  return at_;
}

PillTarget::Read PillTarget::read() {
  std::lock_guard lock(mutex_);
  return {at_, version_};
}

void PillTarget::wait_past(std::uint64_t version) {
  std::unique_lock lock(mutex_);
  replaced_.wait(lock, [&] { return version_ != version; });
}

Point pill_position_near_caret(Rect caret, Rect work) {
  const i64 x = x_near(centre(caret.left, caret.right), work);
  if (i64(work.bottom) - 8 >= i64(caret.bottom) + 84) return {sat(x), sat(i64(caret.bottom) + 10)};
  const i64 y = clamp_or_low(i64(caret.top) - 84, i64(work.top) + 8, std::max<i64>(work.top, i64(work.bottom) - 82));
  return {sat(x), sat(y)};
}

Point pill_position_near_window(Rect window, Rect work) {
  const i64 x = x_near(centre(window.left, window.right), work);
  const i64 y =
      clamp_or_low(i64(window.bottom) - 106, i64(work.top) + 16, std::max<i64>(work.top, i64(work.bottom) - 92));
  return {sat(x), sat(y)};
}

Point pill_position_bottom_centre(Rect work) {
  return {sat(centre(work.left, work.right) - 120), sat(i64(work.bottom) - 98)};
}

std::optional<Rect> nearest_work_area(const std::vector<Rect>& areas, Rect rect) {
  if (areas.empty()) return std::nullopt;
  const Rect* best = nullptr;
  i64 best_overlap = 0;
  for (const auto& a : areas) {
    if (const auto o = overlap(a, rect); o > best_overlap) best = &a, best_overlap = o;
  }
  if (best) return *best;
  const Point mid{sat(centre(rect.left, rect.right)), sat(centre(rect.top, rect.bottom))};
  return *std::min_element(areas.begin(), areas.end(),
                           [&](const Rect& a, const Rect& b) { return distance2(a, mid) < distance2(b, mid); });
}

std::optional<Point> caret_screen_position(Desktop& desktop) {
  if (!desktop.focus) return std::nullopt;
  // A window whose frame could be read is there: asking for it again would cost the caret
  // sample another round of X requests, seven times a second.
  const auto window = desktop.focus->foreground_window_rect();
  if (!window && !desktop.focus->foreground_window()) return std::nullopt;
  const Rect work = work_area_for(desktop, window.value_or(kFallbackWorkArea));
  if (auto caret = desktop.focus->caret_rect(); caret && caret->bottom > caret->top) {
    Rect r = *caret;
    r.right = std::max(r.right, sat(i64(r.left) + 2));
    return pill_position_near_caret(r, work);
  }
  if (auto e = desktop.focus->focused_element_rect()) {
    const i64 w = i64(e->right) - e->left, h = i64(e->bottom) - e->top;
    if (w >= 9 && h >= 9 && w < i64(work.right) - work.left) return pill_position_near_caret(*e, work);
  }
  if (!window) return std::nullopt;
  return pill_position_near_window(*window, work);
}

Point fallback_pill_position(Desktop& desktop) {
  if (!desktop.screen) return kFallbackPillPosition;
  const auto areas = desktop.screen->monitor_work_areas();
  if (areas.empty()) return kFallbackPillPosition;
  std::optional<Rect> near;
  if (desktop.focus) {
    if (auto window = desktop.focus->foreground_window_rect()) near = nearest_work_area(areas, *window);
  }
  if (!near) {
    const Point p = desktop.screen->pointer_position().value_or(Point{0, 0});
    near = nearest_work_area(areas, Rect{p.x, p.y, p.x + 1, p.y + 1});
  }
  return pill_position_bottom_centre(*near);
}

std::optional<std::pair<double, double>> lerp_step(std::pair<double, double> current, Point target) {
  const double dx = target.x - current.first, dy = target.y - current.second;
  const double distance = std::sqrt(dx * dx + dy * dy);
  if (distance <= 0.6) return std::nullopt;
  if (distance > 260.0) return std::pair<double, double>(target.x, target.y);
  return std::pair<double, double>(current.first + 0.2 * dx, current.second + 0.2 * dy);
}

Point round_position(std::pair<double, double> p) {
  auto r = [](double v) {
    const double rounded = std::round(v);  // half away from zero
    if (!(rounded > std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (rounded >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(rounded);
  };
  return {r(p.first), r(p.second)};
}

void set_pill_visible(const std::shared_ptr<PillOverlay>& shared, bool show) {
  if (!shared) return;
  PillOverlay& overlay = *shared;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<shell::AppHandle> handle;
  {
    // The flag and the window change in one step: a hide and a show at the same moment
    // otherwise leave `visible` set while the hide stops the new show's threads.
    std::lock_guard lock(overlay.showing);
    const bool was_visible = overlay.visible.exchange(show);
    handle = overlay.app_handle.copy();
    if (!handle || !handle->has_window(kPillLabel)) return;
    if (!show) {
      if (auto flag = std::exchange(*overlay.stop_flag.lock(), nullptr)) flag->store(true);
      overlay.target.replace(std::nullopt);
      handle->hide_window(kPillLabel);
      return;
    }
    if (was_visible) return;
    if (auto old = std::exchange(*overlay.stop_flag.lock(), stop)) old->store(true);
  }
  try {
    std::thread([shared, stop, handle] {
      platform::set_current_thread_name("vocalith-pill-caret");
      pill_caret_loop(*shared, stop, handle);
    }).detach();
  } catch (const std::system_error&) {
    // No caret thread: the pill shows where it goes without a caret, and stays there.
    const Point at = fallback_pill_position(overlay.desktop);
    std::lock_guard lock(overlay.showing);
    if (!stop->load()) {
      overlay.target.replace(at);
      overlay.current.replace({double(at.x), double(at.y)});
      handle->move_window(kPillLabel, at.x, at.y);
      handle->show_window(kPillLabel);
    }
  }
  try {
    std::thread([shared, stop, handle] {
      platform::set_current_thread_name("vocalith-pill-lerp");
      pill_lerp_loop(*shared, stop, handle);
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace vl::injector
