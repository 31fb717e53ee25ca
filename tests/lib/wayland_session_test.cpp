#include <gtest/gtest.h>

#include "lib/app.hpp"

namespace {

// The start says once that the trigger works only over X11 windows, in a Wayland session
// whichever of its two marks the environment carries.
TEST(WaylandSession, IsNamedByEitherMark) {
  struct Case {
    const char* name;
    const char* session_type;
    const char* wayland_display;
    bool noted;
  };
  const Case cases[] = {
      {"an X11 session", "x11", nullptr, false},
      {"nothing said", nullptr, nullptr, false},
      {"a Wayland session", "wayland", "wayland-0", true},
      {"only the session type", "wayland", nullptr, true},
      {"only the Wayland display (a session type unset, as under a bare compositor)", nullptr, "wayland-0", true},
      {"an empty Wayland display", "x11", "", false},
      {"a tty session", "tty", nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vl::lib::wayland_session_note(c.session_type, c.wayland_display).has_value(), c.noted) << c.name;
  }
}

}  // namespace
