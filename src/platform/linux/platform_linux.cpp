#include "platform/linux/platform_linux.hpp"

namespace vl::platform {

Platform make_linux_platform() {
  return Platform{make_xdg_known_folders(), make_secret_credential_store(),
                  make_pulse_audio_devices()};
}

}  // namespace vl::platform
