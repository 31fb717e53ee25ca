// Whether the desktop is locked: a screen locker holds the keyboard and the screen, or the
// session says it is locked. While it is, the user's keys belong to the locker (its password
// box) and nothing of the program may appear or be typed there.
#pragma once

namespace vl::platform {

class SessionLock {
 public:
  virtual ~SessionLock() = default;
  // True while the screen is locked. Answers from what the session last announced and at
  // most a few requests to the display server; never waits for a service that does not
  // answer. Any thread, the keyboard hook's included.
  virtual bool locked() = 0;
};

}  // namespace vl::platform
