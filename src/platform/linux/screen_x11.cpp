// Monitors through XRandR, each cut to the desktop's work area (_NET_WORKAREA of the
// current desktop, what panels and docks leave free), and the pointer position.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <mutex>

#include "platform/linux/platform_linux.hpp"
#include "platform/linux/x11_util.hpp"

namespace vl::platform {

namespace {

// Answers both queries over one X connection, holding the same mutex for the whole of each call,
// so that callers on different threads take turns on it. Nothing is cached: monitors, work area
// and pointer are read from the server afresh each time.
class ScreenX11 : public Screen {
 public:
  explicit ScreenX11(x11::DisplayPtr display) : display_(std::move(display)) {}

  std::vector<Rect> monitor_work_areas() override {
    std::lock_guard lock(mutex_);
    Display* d = display_.get();
    const Window root = DefaultRootWindow(d);
    std::vector<Rect> monitors;
    {
      x11::ErrorTrap trap(d);
      int count = 0;
      // True asks for active monitors only; a null result leaves the list empty for the fallback
      // below.
      if (XRRMonitorInfo* info = XRRGetMonitors(d, root, True, &count)) {
        for (int i = 0; i < count; ++i) {
          monitors.push_back({info[i].x, info[i].y, info[i].x + info[i].width, info[i].y + info[i].height});
        }
        XRRFreeMonitors(info);
      }
    }
    // Without monitors from XRandR the whole default screen counts as one, so the result is never
    // empty.
    if (monitors.empty()) {
      monitors.push_back({0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))});
    }
    const auto areas = x11::get_cardinals(d, root, x11::atom(d, "_NET_WORKAREA"));
    const auto desktop = x11::get_cardinal(d, root, x11::atom(d, "_NET_CURRENT_DESKTOP")).value_or(0);
    // The property holds x, y, width and height for each desktop: desktop 1 starts at index 4 and
    // needs at least 8 values. A missing or shorter list leaves the monitors uncut.
    if (areas.size() >= (desktop + 1) * 4) {
      const auto* a = &areas[desktop * 4];
      // Width and height become edges: 0, 32, 3840, 1048 gives right 3840 and bottom 1080.
      const Rect work{static_cast<std::int32_t>(a[0]), static_cast<std::int32_t>(a[1]),
                      static_cast<std::int32_t>(a[0] + a[2]), static_cast<std::int32_t>(a[1] + a[3])};
      return cut_to_work_area(monitors, work);
    }
    return monitors;
  }

  std::optional<Point> pointer_position() override {
    std::lock_guard lock(mutex_);
    Display* d = display_.get();
    x11::ErrorTrap trap(d);
    Window root = None, child = None;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    // False means the pointer is on another X screen, where it has no position relative to this
    // root.
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask)) return std::nullopt;
    return Point{x, y};
  }

 private:
  std::mutex mutex_;
  x11::DisplayPtr display_;
};

}  // namespace

// Returns one rectangle per monitor, in the same order. With work {0, 32, 3840, 1080}, a monitor
// {1920, 0, 3840, 1080} becomes {1920, 32, 3840, 1080}.
std::vector<Rect> cut_to_work_area(const std::vector<Rect>& monitors, const Rect& work) {
  std::vector<Rect> out;
  for (const auto& m : monitors) {
    Rect cut{std::max(m.left, work.left), std::max(m.top, work.top), std::min(m.right, work.right),
             std::min(m.bottom, work.bottom)};
    // A work area that misses the monitor (stale or odd property) leaves the monitor whole.
    out.push_back(cut.left < cut.right && cut.top < cut.bottom ? cut : m);
  }
  return out;
}

// Returns null when no display opens, since ScreenX11 uses its connection unchecked.
std::shared_ptr<Screen> make_x11_screen() {
  auto display = x11::open_display();
  if (!display) return nullptr;
  return std::make_shared<ScreenX11>(std::move(display));
}

}  // namespace vl::platform
