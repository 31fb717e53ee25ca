// The microphone's presence from PulseAudio's subscription events. One threaded main loop
// holds one connection; a change of the server (its default source) or of any source makes
// it ask again which source is the default and whether that is a monitor. A server that is
// absent or stuck while connecting is dropped after the time-out and tried again later; one
// that stops answering after connecting leaves the last answer in place. Nothing here ever
// blocks the caller of microphone_present(); a change of the answer is told at once to the
// one who asked (on_change), so what the user sees follows the server.
#include "platform/linux/pulse_mic_monitor.hpp"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <functional>
#include <string>

namespace vl::platform {

struct PulseMicMonitor::Impl {
  PulseMicMonitorSettings settings;
  pa_threaded_mainloop* loop = nullptr;
  pa_mainloop_api* api = nullptr;
  // The members below belong to the loop's thread (or to whoever holds the loop's lock).
  pa_context* context = nullptr;
  pa_time_event* timer = nullptr;  // connect time-out, or the next attempt
  bool query_running = false;
  bool query_again = false;
  std::atomic<bool> present{false};
  std::function<void()> changed;  // under the loop's lock

  void set_present(bool now) {
    if (present.exchange(now) != now && changed) changed();
  }

  static void at(Impl* self, std::chrono::milliseconds delay, pa_time_event_cb_t callback) {
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(delay.count()) * PA_USEC_PER_MSEC);
    if (self->timer) self->api->time_free(self->timer);
    self->timer = self->api->time_new(self->api, &when, callback, self);
  }

  void drop_context() {
    if (!context) return;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
    query_running = query_again = false;
    set_present(false);
  }

  // Gives the current connection up and tries again after the retry interval.
  void retry_later() {
    drop_context();
    at(this, settings.retry_interval, [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
      static_cast<Impl*>(data)->connect();
    });
  }

  void connect() {
    drop_context();
    context = pa_context_new(api, "Vocalith");
    if (!context) return retry_later();
    pa_context_set_state_callback(context, &Impl::on_state, this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return retry_later();
    at(this, settings.connect_timeout, [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
      auto* self = static_cast<Impl*>(data);
      if (self->context && pa_context_get_state(self->context) != PA_CONTEXT_READY) self->retry_later();
    });
  }

  static void on_state(pa_context* context, void* data) {
    auto* self = static_cast<Impl*>(data);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY: {
        if (self->timer) {
          self->api->time_free(self->timer);
          self->timer = nullptr;
        }
        pa_context_set_subscribe_callback(context, &Impl::on_event, self);
        auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE);
        if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr)) pa_operation_unref(op);
        self->query();
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        // Not from inside the context's own callback: the timer drops it on the next turn.
        self->set_present(false);
        at(self, std::chrono::milliseconds(0), [](pa_mainloop_api*, pa_time_event*, const timeval*, void* d) {
          static_cast<Impl*>(d)->retry_later();
        });
        break;
      default:
        break;
    }
  }

  static void on_event(pa_context*, pa_subscription_event_type_t, uint32_t, void* data) {
    static_cast<Impl*>(data)->query();
  }

  // One question at a time; events that arrive meanwhile ask once more at its end.
  void query() {
    if (query_running) {
      query_again = true;
      return;
    }
    pa_operation* op = pa_context_get_server_info(context, &Impl::on_server, this);
    if (!op) return;
    query_running = true;
    pa_operation_unref(op);
  }

  void query_done(bool microphone) {
    set_present(microphone);
    query_running = false;
    if (query_again) {
      query_again = false;
      query();
    }
  }

  static void on_server(pa_context* context, const pa_server_info* info, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (info == nullptr || info->default_source_name == nullptr || *info->default_source_name == '\0') {
      return self->query_done(false);
    }
    self->found_microphone = false;
    pa_operation* op = pa_context_get_source_info_by_name(context, info->default_source_name, &Impl::on_source, self);
    if (!op) return self->query_done(false);
    pa_operation_unref(op);
  }

  // With no microphone PulseAudio picks some output's monitor as the default source: that
  // is no microphone.
  static void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (eol < 0) return self->query_done(false);
    if (eol > 0) {
      if (!self->query_running) return;
      return self->query_done(self->found_microphone);
    }
    self->found_microphone = info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX;
  }
  bool found_microphone = false;
};

PulseMicMonitor::PulseMicMonitor(PulseMicMonitorSettings settings) : impl_(std::make_unique<Impl>()) {
  impl_->settings = settings;
  impl_->loop = pa_threaded_mainloop_new();
  if (!impl_->loop) return;
  impl_->api = pa_threaded_mainloop_get_api(impl_->loop);
  pa_threaded_mainloop_set_name(impl_->loop, "vl-pulse-mic");
  pa_threaded_mainloop_lock(impl_->loop);
  impl_->connect();
  pa_threaded_mainloop_unlock(impl_->loop);
  if (pa_threaded_mainloop_start(impl_->loop) < 0) {
    impl_->drop_context();
    pa_threaded_mainloop_free(impl_->loop);
    impl_->loop = nullptr;
  }
}

PulseMicMonitor::~PulseMicMonitor() {
  if (!impl_->loop) return;
  pa_threaded_mainloop_lock(impl_->loop);
  if (impl_->timer) impl_->api->time_free(impl_->timer);
  impl_->timer = nullptr;
  impl_->changed = nullptr;  // going away is no change to tell
  impl_->drop_context();
  pa_threaded_mainloop_unlock(impl_->loop);
  pa_threaded_mainloop_stop(impl_->loop);
  pa_threaded_mainloop_free(impl_->loop);
}

bool PulseMicMonitor::microphone_present() const { return impl_->present.load(); }

void PulseMicMonitor::on_change(std::function<void()> changed) {
  if (!impl_->loop) return;
  pa_threaded_mainloop_lock(impl_->loop);
  impl_->changed = std::move(changed);
  pa_threaded_mainloop_unlock(impl_->loop);
}

void PulseMicMonitor::look_again() {
  if (!impl_->loop) return;
  pa_threaded_mainloop_lock(impl_->loop);
  if (impl_->context && pa_context_get_state(impl_->context) == PA_CONTEXT_READY) {
    impl_->query();
  } else {
    impl_->connect();
  }
  pa_threaded_mainloop_unlock(impl_->loop);
}

}  // namespace vl::platform
