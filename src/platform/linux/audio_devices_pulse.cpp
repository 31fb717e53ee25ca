// The default devices through PulseAudio's client library (PipeWire serves it too). The
// microphone's presence comes from a monitor that follows the server's events on a thread of
// its own (pulse_mic_monitor.cpp). A mute opens its own connection on a private main loop
// that it drives with a deadline, so a missing or stuck server costs at most the time-out and
// never a hung dictation. The client never autospawns a server: a server started by us would
// outlive the program.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <string>

#include "platform/linux/platform_linux.hpp"
#include "platform/linux/pulse_mic_monitor.hpp"

namespace vl::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct MainloopFree {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextFree {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
struct OperationUnref {
  void operator()(pa_operation* o) const { pa_operation_unref(o); }
};

// One connection to the sound server, used for one call and dropped.
class PulseSession {
 public:
  explicit PulseSession(std::chrono::milliseconds timeout)
      : deadline_(Clock::now() + timeout), loop_(pa_mainloop_new()) {}

  // Connects; false when the server is absent, refuses or does not answer in time.
  bool connect() {
    if (!loop_) return false;
    context_.reset(pa_context_new(pa_mainloop_get_api(loop_.get()), "Vocalith"));
    if (!context_) return false;
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return false;
    }
    return run_until([this] {
      auto state = pa_context_get_state(context_.get());
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    }) && pa_context_get_state(context_.get()) == PA_CONTEXT_READY;
  }

  // Waits for `op` to finish; false on time-out, a lost connection or a null operation.
  bool wait(pa_operation* raw) {
    std::unique_ptr<pa_operation, OperationUnref> op(raw);
    if (!op) return false;
    bool done = run_until([&] {
      return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING ||
             !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()));
    });
    if (!done || pa_operation_get_state(op.get()) != PA_OPERATION_DONE) {
      pa_operation_cancel(op.get());
      return false;
    }
    return true;
  }

  pa_context* context() const { return context_.get(); }

 private:
  template <typename Done>
  bool run_until(Done done) {
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return false;
      const int wait_us = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
      if (pa_mainloop_prepare(loop_.get(), wait_us) < 0) return false;
      if (pa_mainloop_poll(loop_.get()) < 0) return false;
      if (pa_mainloop_dispatch(loop_.get()) < 0) return false;
    }
    return true;
  }

  Clock::time_point deadline_;
  std::unique_ptr<pa_mainloop, MainloopFree> loop_;
  std::unique_ptr<pa_context, ContextFree> context_;
};

class PulseAudioDevices : public AudioDevices {
 public:
  explicit PulseAudioDevices(PulseSettings settings)
      : settings_(settings), microphone_({.connect_timeout = settings.timeout}) {}

  // The monitor's last answer: a snapshot asks on every change the user sees, and must not
  // wait for the sound server.
  bool has_default_capture_device() override { return microphone_.microphone_present(); }

  void on_capture_device_change(std::function<void()> changed) override { microphone_.on_change(std::move(changed)); }

  // After a restart of the server the monitor may still be waiting to connect again: it is
  // told to go on now, and the server is asked directly meanwhile.
  bool recheck_default_capture_device() override {
    microphone_.look_again();
    PulseSession session(settings_.timeout);
    if (!session.connect()) return false;
    std::string source;
    auto on_server = [](pa_context*, const pa_server_info* info, void* out) {
      if (info == nullptr || info->default_source_name == nullptr) return;
      *static_cast<std::string*>(out) = info->default_source_name;
    };
    if (!session.wait(pa_context_get_server_info(session.context(), on_server, &source)) || source.empty()) {
      return false;
    }
    // With no microphone the default source is some output's monitor: that is none.
    bool microphone = false;
    auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* out) {
      if (eol == 0 && info != nullptr) *static_cast<bool*>(out) = info->monitor_of_sink == PA_INVALID_INDEX;
    };
    const bool answered =
        session.wait(pa_context_get_source_info_by_name(session.context(), source.c_str(), on_source, &microphone));
    return answered && microphone;
  }

  bool set_default_output_mute(bool mute) override {
    PulseSession session(settings_.timeout);
    if (!session.connect()) return false;
    int success = 0;
    auto on_done = [](pa_context*, int ok, void* out) { *static_cast<int*>(out) = ok; };
    return session.wait(pa_context_set_sink_mute_by_name(session.context(), "@DEFAULT_SINK@",
                                                         mute ? 1 : 0, on_done, &success)) &&
           success != 0;
  }

  // The sink by its own name, so the unmute later reaches this device even when the default
  // has moved to another one meanwhile.
  std::optional<OutputMuteState> default_output_mute() override { return output_mute("@DEFAULT_SINK@"); }

  std::optional<OutputMuteState> output_mute(const std::string& sink) override {
    PulseSession session(settings_.timeout);
    if (sink.empty() || !session.connect()) return std::nullopt;
    OutputMuteState out;
    bool found = false;
    auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* raw) {
      if (eol != 0 || info == nullptr) return;
      auto* found_out = static_cast<std::pair<OutputMuteState*, bool*>*>(raw);
      found_out->first->sink = info->name;
      found_out->first->muted = info->mute != 0;
      *found_out->second = true;
    };
    std::pair<OutputMuteState*, bool*> target{&out, &found};
    if (!session.wait(pa_context_get_sink_info_by_name(session.context(), sink.c_str(), on_sink, &target)) ||
        !found || out.sink.empty()) {
      return std::nullopt;
    }
    return out;
  }

  bool set_output_mute(const std::string& sink, bool mute) override {
    PulseSession session(settings_.timeout);
    if (sink.empty() || !session.connect()) return false;
    int success = 0;
    auto on_done = [](pa_context*, int ok, void* out) { *static_cast<int*>(out) = ok; };
    return session.wait(pa_context_set_sink_mute_by_name(session.context(), sink.c_str(), mute ? 1 : 0, on_done,
                                                         &success)) &&
           success != 0;
  }

 private:
  PulseSettings settings_;
  PulseMicMonitor microphone_;
};

}  // namespace

std::shared_ptr<AudioDevices> make_pulse_audio_devices(PulseSettings settings) {
  return std::make_shared<PulseAudioDevices>(settings);
}

}  // namespace vl::platform
