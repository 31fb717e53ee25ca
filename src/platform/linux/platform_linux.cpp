/*
 * Builds the program's Platform from the Linux backends, each factory called with its default
 * settings.
 */
#include "platform/linux/platform_linux.hpp"

namespace vl::platform {

Platform make_linux_platform() {
  // Entries are positional, and the braces run the factories left to right.
  return Platform{make_xdg_known_folders(), make_secret_credential_store(), make_pulse_audio_devices(),
                  make_xtest_input(),          make_x11_clipboard(),           make_x11_focus_queries(),
                  make_x11_screen(),           make_session_lock(),            make_session_accessibility_status()};
}

}  // namespace vl::platform
