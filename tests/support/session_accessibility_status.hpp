// The desktop session's accessibility status (IsEnabled of org.a11y.Status on the bus
// launcher), read and set as any client on the session bus does, for the desktop tests that
// switch it. Every browser and toolkit in the session follows it, so those tests take turns.
// Run inside scripts/with-desktop.
#pragma once

#include <cstdlib>
#include <string>

namespace vl::test {

inline bool session_accessibility_on() {
  return std::system("dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
                     "org.freedesktop.DBus.Properties.Get string:org.a11y.Status string:IsEnabled 2>/dev/null "
                     "| grep -q 'boolean true'") == 0;
}

// Waits for the launcher's answer, which comes once it has stored the value.
inline void set_session_accessibility(bool on) {
  const std::string call = std::string("dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
                                       "org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled "
                                       "variant:boolean:") +
                           (on ? "true" : "false") + " >/dev/null 2>&1";
  (void)std::system(call.c_str());
}

}  // namespace vl::test
