// The bundle of operating-system facilities the program runs on. The real program gets the
// Linux backends (platform/linux/platform_linux.hpp); tests build one from fakes.
// Later facilities (keyboard, input, clipboard, focus, windows) join this record.
#pragma once

#include <memory>

#include "platform/audio_devices.hpp"
#include "platform/credential_store.hpp"
#include "platform/known_folders.hpp"

namespace vl::platform {

struct Platform {
  std::shared_ptr<KnownFolders> folders;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<AudioDevices> audio;
};

}  // namespace vl::platform
