// The bundle of operating-system facilities the program runs on. The real program gets the
// Linux backends (platform/linux/platform_linux.hpp); tests build one from fakes. A member
// left empty means the facility is missing: its users then do nothing.
#pragma once

#include <memory>

#include "platform/accessibility_status.hpp"
#include "platform/audio_devices.hpp"
#include "platform/clipboard.hpp"
#include "platform/credential_store.hpp"
#include "platform/focus.hpp"
#include "platform/input.hpp"
#include "platform/known_folders.hpp"
#include "platform/session_lock.hpp"

namespace vl::platform {

struct Platform {
  std::shared_ptr<KnownFolders> folders;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<AudioDevices> audio;
  std::shared_ptr<SyntheticInput> input;
  // The clipboard that pastes a dictation (it keeps and restores the user's clipboard).
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<FocusQueries> focus;
  std::shared_ptr<Screen> screen;
  // Empty: the screen counts as never locked.
  std::shared_ptr<SessionLock> session_lock;
  // Empty: the program leaves the session's accessibility status as it finds it.
  std::shared_ptr<AccessibilityStatus> accessibility_status;
};

// Whether the screen is locked now; false without a session lock to ask.
inline bool screen_locked(const Platform& platform) {
  return platform.session_lock && platform.session_lock->locked();
}

}  // namespace vl::platform
