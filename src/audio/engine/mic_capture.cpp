#include "audio/engine/mic_capture.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>

#include "audio/engine/mic_format.hpp"

namespace vl::engine {

namespace {

void log_mic_stream_error(const std::string& error) {
  spdlog::warn("PulseAudio capture stream error: {}", error);
}

// The record's effective rate (never below 16 kHz), as the start computes its caps with.
uint32_t effective_rate(uint32_t rate) { return rate > 16000 ? rate : 16000; }

platform::CaptureCallbacks make_callbacks(const MicBufferContext& context, uint16_t channels,
                                          std::shared_ptr<std::atomic<bool>> lost) {
  platform::CaptureCallbacks callbacks;
  callbacks.on_f32 = [context, channels](std::span<const float> data) { on_mic_data_f32(context, channels, data); };
  callbacks.on_i16 = [context, channels](std::span<const int16_t> data) { on_mic_data_i16(context, channels, data); };
  callbacks.on_u16 = [context, channels](std::span<const uint16_t> data) { on_mic_data_u16(context, channels, data); };
  callbacks.on_error = log_mic_stream_error;
  callbacks.on_lost = [context, lost](const std::string& reason) {
    if (lost->exchange(true)) return;
    bool recording = false;
    {
      std::lock_guard lock(context.recording->mutex);
      recording = context.recording->state.recording;
    }
    spdlog::warn("PulseAudio capture stream lost{}: {}", recording ? " during a dictation" : "", reason);
    if (recording && context.on_capture_lost) context.on_capture_lost(reason);
  };
  return callbacks;
}

}  // namespace

bool mic_idle_expired(const RecordingState& state, RecordingState::Clock::time_point now,
                      std::chrono::milliseconds idle_close) {
  if (state.recording || now < state.last_mic_use_at) return false;
  return now - state.last_mic_use_at >= idle_close;
}

MicStreamHooks make_mic_stream_hooks(std::shared_ptr<platform::AudioCapture> capture, MicBufferContext context,
                                     MicClock now) {
  if (!now) now = [] { return RecordingState::Clock::now(); };
  // Only the microphone thread touches the open stream.
  auto stream = std::make_shared<std::unique_ptr<platform::CaptureStream>>();
  // Whether the open stream has ended on the backend's side; each stream has its own.
  auto lost = std::make_shared<std::shared_ptr<std::atomic<bool>>>(std::make_shared<std::atomic<bool>>(false));
  auto slot = context.recording;
  MicStreamHooks hooks;
  hooks.open_stream = [capture, context, stream, slot, lost]() mutable {
    if (!capture) return false;
    auto format = capture->default_input_format();
    if (!format) return false;
    {
      std::lock_guard lock(slot->mutex);
      auto& st = slot->state;
      if (st.sample_rate != format->rate) {
        // A dictation that began before the stream told its rate keeps its cap in seconds:
        // the cap was counted at the rate the record held then.
        if (st.recording) st.fallback_cap = st.fallback_cap / effective_rate(st.sample_rate) * effective_rate(format->rate);
        st.sample_rate = format->rate;
        st.pre_roll.clear();  // samples at another rate are not kept
      }
    }
    MicBufferContext stream_context = context;
    stream_context.stream_rate = format->rate;
    *lost = std::make_shared<std::atomic<bool>>(false);
    *stream = capture->open_default_input(*format, make_callbacks(stream_context, format->channels, *lost));
    return *stream != nullptr;
  };
  hooks.stream_lost = [lost] { return (*lost)->load(); };
  hooks.close_stream = [stream, slot] {
    stream->reset();  // no callback runs after this
    std::lock_guard lock(slot->mutex);
    slot->state.pre_roll.clear();
  };
  hooks.is_recording = [slot] {
    std::lock_guard lock(slot->mutex);
    return slot->state.recording;
  };
  hooks.mark_used = [slot, now] {
    auto at = now();
    std::lock_guard lock(slot->mutex);
    slot->state.last_mic_use_at = at;
  };
  hooks.idle_expired = [slot, now](std::chrono::milliseconds idle_close) {
    auto at = now();
    std::lock_guard lock(slot->mutex);
    return mic_idle_expired(slot->state, at, idle_close);
  };
  return hooks;
}

}  // namespace vl::engine
