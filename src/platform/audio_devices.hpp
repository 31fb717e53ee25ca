// The system's default audio devices as far as the program needs them outside the capture
// path: whether a microphone exists, and muting the default output during a dictation.
// Any thread may call; a mute blocks briefly on the sound server.
#pragma once

namespace vl::platform {

class AudioDevices {
 public:
  virtual ~AudioDevices() = default;
  // True when a default capture device exists, as the sound server last reported it; never
  // waits for the server (false until it has answered).
  virtual bool has_default_capture_device() = 0;
  // Mutes or unmutes the default output device; false when any step fails.
  virtual bool set_default_output_mute(bool mute) = 0;
};

}  // namespace vl::platform
