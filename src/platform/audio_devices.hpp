// The system's default audio devices as far as the program needs them outside the capture
// path: whether a microphone exists, and muting the default output during a dictation.
// Any thread may call; a mute blocks briefly on the sound server.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vl::platform {

// The default output as resolved at one moment: its own name (never an alias such as
// "@DEFAULT_SINK@", so a later call reaches the same device) and whether it is muted.
struct OutputMuteState {
  std::string sink;
  bool muted = false;
};

class AudioDevices {
 public:
  virtual ~AudioDevices() = default;
  // True when a default capture device exists, as the sound server last reported it; never
  // waits for the server (false until it has answered).
  virtual bool has_default_capture_device() = 0;
  // Asks the sound server now instead of trusting its last report (which lags behind a
  // server that has just restarted): true when a default capture device exists. Blocks
  // briefly, bounded by the server time-out.
  virtual bool recheck_default_capture_device() = 0;
  // Calls `changed` each time the presence that has_default_capture_device() reports
  // changes, as soon as the sound server has told; replaces any earlier one (an empty one
  // stops the calls). It runs on a thread of the backend's own: it must return at once and
  // must not call this object.
  virtual void on_capture_device_change(std::function<void()> changed) = 0;
  // Mutes or unmutes the default output device; false when any step fails.
  virtual bool set_default_output_mute(bool mute) = 0;
  // The default output's name and mute state; nullopt when there is none or any step fails.
  virtual std::optional<OutputMuteState> default_output_mute() = 0;
  // The same of the output named `sink`; nullopt when it is gone or any step fails.
  virtual std::optional<OutputMuteState> output_mute(const std::string& sink) = 0;
  // Mutes or unmutes the output named `sink`; false when any step fails (also when that
  // device is gone).
  virtual bool set_output_mute(const std::string& sink, bool mute) = 0;
};

}  // namespace vl::platform
