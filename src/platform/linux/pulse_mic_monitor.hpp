// Whether the sound server's default source is a microphone, kept in memory from the
// server's own change events, so asking costs nothing and never waits for the server.
// Internal to the PulseAudio backend.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace vl::platform {

struct PulseMicMonitorSettings {
  // Longest a connection attempt may take before it is dropped and tried again later.
  std::chrono::milliseconds connect_timeout{1500};
  // Pause between connection attempts while no server answers.
  std::chrono::milliseconds retry_interval{3000};
};

class PulseMicMonitor {
 public:
  // Starts its own PulseAudio main-loop thread and connects (never starting a server).
  explicit PulseMicMonitor(PulseMicMonitorSettings settings = {});
  // Stops the thread; any thread but the monitor's own.
  ~PulseMicMonitor();
  PulseMicMonitor(const PulseMicMonitor&) = delete;
  PulseMicMonitor& operator=(const PulseMicMonitor&) = delete;

  // The last answer: a default source exists and is not the monitor of an output. False
  // before the first answer and while no server is connected. Any thread; never blocks.
  bool microphone_present() const;
  // Connects again now when no connection is up (instead of at the next retry), or asks
  // again on the one that is. Returns at once; any thread but the monitor's own.
  void look_again();
  // Calls `changed` on the monitor's thread whenever microphone_present() changes; an empty
  // one stops the calls. `changed` must return at once and must not call the monitor. Any
  // thread but the monitor's own.
  void on_change(std::function<void()> changed);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::platform
