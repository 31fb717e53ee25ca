// Microphone capture through PulseAudio's client library (PipeWire serves it too). Each
// stream has its own connection and threaded main loop, whose thread runs the data callback.
// The stream asks for the default source's own rate and channel count, so no server-side
// resampling hides the device's true rate from the program's resampler; only the sample
// format is fixed to one the program reads (float or signed 16-bit), which converts without
// loss of timing. Every wait is bounded, so a stuck server costs at most the time-out.
//
// A monitor source (the echo of an output) is not a microphone, as in the device queries.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/linux/platform_linux.hpp"

namespace vl::platform {
namespace {

// A connection on a threaded main loop. Every method but the constructor runs with the
// loop's lock held (Locked), except close, which takes it itself.
class PulseLoop {
 public:
  explicit PulseLoop(std::chrono::milliseconds timeout) : timeout_(timeout), loop_(pa_threaded_mainloop_new()) {}
  ~PulseLoop() { close(); }
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  // Starts the loop and connects; false on any failure or time-out. Call without the lock;
  // returns with the lock held on success and on failure.
  bool start_and_connect() {
    if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) return false;
    running_ = true;
    pa_threaded_mainloop_lock(loop_);
    locked_ = true;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Vocalith");
    if (!context_) return false;
    pa_context_set_state_callback(context_, &PulseLoop::signal_cb, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    arm_deadline();
    return wait_until([this] {
      auto st = pa_context_get_state(context_);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    }) && pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  // Waits (lock held) until `done` or the deadline set by arm_deadline.
  template <typename Done>
  bool wait_until(Done done) {
    while (!done()) {
      if (timed_out_) return false;
      pa_threaded_mainloop_wait(loop_);
    }
    return true;
  }

  // Waits for an operation; false on time-out or failure.
  bool wait_op(pa_operation* op) {
    if (!op) return false;
    bool ok = wait_until([&] {
      return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
    }) && pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  void arm_deadline() {
    timed_out_ = false;
    if (deadline_event_) pa_threaded_mainloop_get_api(loop_)->time_free(deadline_event_);
    deadline_event_ = pa_context_rttime_new(
        context_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout_.count()) * PA_USEC_PER_MSEC,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
          auto* me = static_cast<PulseLoop*>(self);
          me->timed_out_ = true;
          pa_threaded_mainloop_signal(me->loop_, 0);
        },
        this);
  }

  void unlock() {
    if (locked_) pa_threaded_mainloop_unlock(loop_);
    locked_ = false;
  }
  void lock() {
    if (!locked_) pa_threaded_mainloop_lock(loop_);
    locked_ = true;
  }

  // Disconnects and stops the loop; `before_disconnect` runs under the lock first.
  template <typename F>
  void close(F before_disconnect) {
    if (!loop_) return;
    if (running_) lock();
    before_disconnect();
    if (deadline_event_) pa_threaded_mainloop_get_api(loop_)->time_free(deadline_event_);
    deadline_event_ = nullptr;
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    unlock();
    if (running_) pa_threaded_mainloop_stop(loop_);
    running_ = false;
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }
  void close() {
    close([] {});
  }

  static void signal_cb(pa_context*, void* self) { pa_threaded_mainloop_signal(static_cast<PulseLoop*>(self)->loop_, 0); }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

 private:
  std::chrono::milliseconds timeout_;
  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
  pa_time_event* deadline_event_ = nullptr;
  bool running_ = false;
  bool locked_ = false;
  bool timed_out_ = false;
};

struct SourceFound {
  bool found = false;
  bool monitor = false;
  pa_sample_spec spec{};
};

// The default source's spec; nullopt for none, a monitor, or any failure. Lock held.
std::optional<pa_sample_spec> default_source_spec(PulseLoop& pulse) {
  struct Ctx {
    PulseLoop* pulse;
    std::string name;
    SourceFound source;
  } ctx{&pulse, {}, {}};
  auto on_server = [](pa_context*, const pa_server_info* info, void* out) {
    auto* c = static_cast<Ctx*>(out);
    if (info && info->default_source_name) c->name = info->default_source_name;
    pa_threaded_mainloop_signal(c->pulse->loop(), 0);
  };
  if (!pulse.wait_op(pa_context_get_server_info(pulse.context(), on_server, &ctx)) || ctx.name.empty()) {
    return std::nullopt;
  }
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* out) {
    auto* c = static_cast<Ctx*>(out);
    if (eol == 0 && info) {
      c->source.found = true;
      c->source.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
      c->source.spec = info->sample_spec;
    }
    pa_threaded_mainloop_signal(c->pulse->loop(), 0);
  };
  if (!pulse.wait_op(pa_context_get_source_info_by_name(pulse.context(), ctx.name.c_str(), on_source, &ctx)) ||
      !ctx.source.found || ctx.source.monitor || !pa_sample_spec_valid(&ctx.source.spec)) {
    return std::nullopt;
  }
  return ctx.source.spec;
}

class PulseCaptureStream : public CaptureStream {
 public:
  PulseCaptureStream(CaptureFormat format, CaptureCallbacks callbacks, std::chrono::milliseconds timeout)
      : format_(format), callbacks_(std::move(callbacks)), pulse_(timeout) {}
  ~PulseCaptureStream() override {
    pulse_.close([this] {
      if (!stream_) return;
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    });
  }

  CaptureFormat format() const override { return format_; }

  bool open() {
    if (!pulse_.start_and_connect()) return false;
    pa_sample_spec spec{};
    spec.rate = format_.rate;
    spec.channels = static_cast<uint8_t>(format_.channels);
    spec.format = format_.format == CaptureSampleFormat::i16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
    if (format_.format == CaptureSampleFormat::u16 || !pa_sample_spec_valid(&spec)) return false;
    stream_ = pa_stream_new(pulse_.context(), "Vocalith dictation", &spec, nullptr);
    if (!stream_) return false;
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* self) { pa_threaded_mainloop_signal(static_cast<PulseCaptureStream*>(self)->pulse_.loop(), 0); },
        this);
    pa_stream_set_read_callback(stream_, &PulseCaptureStream::on_read, this);
    // About 10 ms per buffer, like a shared-mode capture period, so the pill's meter and the
    // streamed audio follow the voice closely.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    if (pa_stream_connect_record(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) return false;
    pulse_.arm_deadline();
    bool ready = pulse_.wait_until([this] {
      auto st = pa_stream_get_state(stream_);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    }) && pa_stream_get_state(stream_) == PA_STREAM_READY;
    if (!ready) return false;
    pa_stream_set_state_callback(stream_, &PulseCaptureStream::on_state, this);
    pulse_.unlock();
    return true;
  }

 private:
  // A server that goes away fails the context and with it the stream; a microphone that is
  // unplugged kills the stream. Either way nothing more arrives on it.
  static void on_state(pa_stream* s, void* self) {
    auto* me = static_cast<PulseCaptureStream*>(self);
    const auto state = pa_stream_get_state(s);
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
    if (me->lost_ || !me->callbacks_.on_lost) return;
    me->lost_ = true;
    me->callbacks_.on_lost(pa_strerror(pa_context_errno(me->pulse_.context())));
  }

  static void on_read(pa_stream* s, size_t, void* self) {
    auto* me = static_cast<PulseCaptureStream*>(self);
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        if (me->callbacks_.on_error) me->callbacks_.on_error(pa_strerror(pa_context_errno(me->pulse_.context())));
        return;
      }
      if (bytes == 0) return;  // nothing left
      if (data) me->deliver(data, bytes);  // a hole (data null) carries no audio
      pa_stream_drop(s);
    }
  }

  void deliver(const void* data, size_t bytes) {
    if (format_.format == CaptureSampleFormat::i16) {
      if (callbacks_.on_i16) callbacks_.on_i16({static_cast<const int16_t*>(data), bytes / sizeof(int16_t)});
    } else if (callbacks_.on_f32) {
      callbacks_.on_f32({static_cast<const float*>(data), bytes / sizeof(float)});
    }
  }

  CaptureFormat format_;
  CaptureCallbacks callbacks_;
  PulseLoop pulse_;
  pa_stream* stream_ = nullptr;
  bool lost_ = false;  // on the loop's thread only
};

class PulseAudioCapture : public AudioCapture {
 public:
  explicit PulseAudioCapture(PulseSettings settings) : settings_(settings) {}

  std::optional<CaptureFormat> default_input_format() override {
    PulseLoop pulse(settings_.timeout);
    if (!pulse.start_and_connect()) return std::nullopt;
    auto spec = default_source_spec(pulse);
    if (!spec) return std::nullopt;
    CaptureFormat format;
    format.rate = spec->rate;
    format.channels = spec->channels;
    // The two formats the program reads as they are; any other (24- or 32-bit integer,
    // 8-bit, A-law…) is delivered as float by the server, at the device's own rate.
    format.format = spec->format == PA_SAMPLE_S16LE ? CaptureSampleFormat::i16 : CaptureSampleFormat::f32;
    return format;
  }

  std::unique_ptr<CaptureStream> open_default_input(const CaptureFormat& format, CaptureCallbacks callbacks) override {
    auto stream = std::make_unique<PulseCaptureStream>(format, std::move(callbacks), settings_.timeout);
    if (!stream->open()) return nullptr;
    return stream;
  }

 private:
  PulseSettings settings_;
};

}  // namespace

std::shared_ptr<AudioCapture> make_pulse_audio_capture(PulseSettings settings) {
  return std::make_shared<PulseAudioCapture>(settings);
}

}  // namespace vl::platform
