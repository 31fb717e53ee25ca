// The pill overlay near the caret: where it goes (pure placement over the work area of the
// foreground window's monitor), and its show and hide with the two threads that follow the
// caret while it is shown: "vocalith-pill-caret" samples the caret every 140 ms,
// "vocalith-pill-lerp" moves the window a fifth of the way towards it every 16 ms. Every
// window operation is the shell's no-activate kind: the pill never takes the focus.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/guarded.hpp"
#include "platform/focus.hpp"
#include "platform/app_handle.hpp"
#include "system/injector/typing.hpp"

namespace vl::injector {

using platform::Point;
using platform::Rect;

inline constexpr Rect kFallbackWorkArea{0, 0, 1920, 1040};
inline constexpr Point kFallbackPillPosition{840, 942};
inline constexpr std::chrono::milliseconds kCaretSamplePeriod{140};
inline constexpr std::chrono::milliseconds kMovePeriod{16};

// Below the caret when the work area has room, else above it; centred on the caret.
Point pill_position_near_caret(Rect caret, Rect work);
// Centred on the window, 106 px above its bottom edge.
Point pill_position_near_window(Rect window, Rect work);
// Centred at the bottom of the work area.
Point pill_position_bottom_centre(Rect work);
// The work area of the monitor that overlaps `rect` most, else the one nearest to it;
// nullopt when there is none.
std::optional<Rect> nearest_work_area(const std::vector<Rect>& areas, Rect rect);

// Where the pill goes for the focused place: caret, then focused element, then window;
// nullopt without a foreground window. Blocking (accessibility queries).
std::optional<Point> caret_screen_position(Desktop& desktop);
// Where the pill goes when the caret gives nothing: the bottom centre of the foreground
// window's monitor (or the pointer's, or the first), else kFallbackPillPosition.
Point fallback_pill_position(Desktop& desktop);

// One movement step from `current` towards `target`: nullopt when within 0.6 px (arrived);
// the target itself beyond 260 px; else a fifth of the way.
std::optional<std::pair<double, double>> lerp_step(std::pair<double, double> current, Point target);
// Rounded half away from zero and saturated to 32 bits.
Point round_position(std::pair<double, double> p);

// Where the pill should go, with a count of its replacements that the movement thread
// waits on once the pill has arrived: nothing moves until the target is replaced again.
class PillTarget {
 public:
  struct Read {
    std::optional<Point> at;
    std::uint64_t version = 0;
  };
  // Replaces the target (the same position counts too) and wakes a waiting movement thread.
  void replace(std::optional<Point> at);
  std::optional<Point> copy();
  Read read();
  // Blocks until the target has been replaced after the read that gave `version`.
  void wait_past(std::uint64_t version);

 private:
  std::mutex mutex_;
  std::condition_variable replaced_;
  std::optional<Point> at_;
  std::uint64_t version_ = 0;
};

struct PillOverlay {
  std::atomic<bool> visible{false};
  PillTarget target;
  Guarded<std::pair<double, double>> current;
  Guarded<std::shared_ptr<shell::AppHandle>> app_handle;  // stored once by the setup handler
  Guarded<std::shared_ptr<std::atomic<bool>>> stop_flag;
  // Held while the window is shown or hidden and the stop flag replaced: a show placed late
  // (its caret query waited) never follows the hide that ended it.
  std::mutex showing;
  Desktop desktop;  // caret and monitor queries
  std::chrono::milliseconds sample_period = kCaretSamplePeriod;
  std::chrono::milliseconds move_period = kMovePeriod;
};

inline constexpr std::string_view kPillLabel = "pill";

// Shows the pill near the caret (and starts its two threads) when it was hidden, or hides
// it (the threads end at their next check, the target is cleared). Without an application
// handle only `visible` changes. Never fails. Any thread; never waits for the caret query:
// the caret thread places the pill and shows it once its first query has answered (or has
// counted as no answer).
void set_pill_visible(const std::shared_ptr<PillOverlay>& overlay, bool show);

}  // namespace vl::injector
