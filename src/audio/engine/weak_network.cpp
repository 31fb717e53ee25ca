#include "audio/engine/weak_network.hpp"

#include <algorithm>

#include "core/lexicon/text_util.hpp"

namespace vl::engine {

namespace asio = boost::asio;

void switch_to_local_recognition(const LocalSwitchHandles& h, const std::string& notice) {
  {
    std::lock_guard lock(h.recording->mutex);
    auto& s = h.recording->state;
    if (!s.streaming) return;
    s.streaming = false;
    // The kept copy holds the whole dictation from its first sample: nothing said is lost.
    if (!s.fallback_samples.empty()) s.take_samples = std::exchange(s.fallback_samples, {});
  }
  if (h.stop_capture) h.stop_capture();
  if (h.local_loaded && h.local_loaded()) {
    bool recording = false;
    {
      std::lock_guard lock(h.recording->mutex);
      recording = h.recording->state.recording;
    }
    if (recording && h.start_local_decoding) h.start_local_decoding();
  }
  if (h.notice) h.notice(notice);
}

asio::awaitable<void> weak_network_watchdog_task(WatchdogHandles h) {
  for (;;) {
    if (h.stop->load()) co_return;
    co_await h.next_tick();
    double voiced = 0;
    std::optional<std::string> paused_text;
    {
      std::lock_guard lock(h.recording->mutex);
      auto& s = h.recording->state;
      if (!s.recording || !s.streaming) co_return;
      const double rate = std::max<uint32_t>(s.sample_rate, 1);
      voiced = static_cast<double>(s.voiced_samples) / rate;
      const double quiet = static_cast<double>(s.quiet_samples) / rate;
      if (quiet >= 0.2 && s.fallback_voice_seen && !s.live_text_definite && !s.live_text.empty()) {
        s.live_text_definite = true;
        paused_text = s.live_text;
      }
    }
    if (voiced >= 1.5 && h.response_count->load() == 0 && h.local_loaded && h.local_loaded()) {
      if (h.switch_to_local) h.switch_to_local(std::string(kWeakNetworkNotice));
      co_return;  // a pause text of this tick is dropped
    }
    if (paused_text && h.live_text) h.live_text(*paused_text, true);
  }
}

void reset_recording_buffers(RecordingState& s) {
  s.streaming = false;
  s.batch_upload = false;
  s.upload_hot_words.clear();
  s.take_samples.clear();
  s.fallback_samples.clear();
  s.local_text.clear();
  s.voice_seen = false;
  s.fallback_voice_seen = false;
  s.quiet_samples = 0;
}

asio::awaitable<std::string> finalize_local_route(std::shared_ptr<RecordingSlot> recording, bool local_ready,
                                                  std::string live_copy, uint32_t rate, bool whisper_gain,
                                                  LocalDecoder decode) {
  rate = std::max<uint32_t>(rate, 16000);
  if (!local_ready) {
    std::lock_guard lock(recording->mutex);
    reset_recording_buffers(recording->state);
    co_return live_copy;
  }
  bool needed = false;
  std::vector<float> take;
  {
    std::lock_guard lock(recording->mutex);
    auto& s = recording->state;
    const uint64_t uncovered = s.voiced_samples > s.local_applied_samples ? s.voiced_samples - s.local_applied_samples : 0;
    needed = s.voice_seen && (uncovered > rate / 16 || s.live_text.empty());
    take = std::move(s.take_samples);
    s.take_samples.clear();
    s.voice_seen = false;
    s.local_applied_samples = 0;
    s.voiced_samples = 0;
  }
  std::string decoded;
  if (needed) {
    if (take.size() > rate / 10) decoded = co_await decode(std::move(take), rate, whisper_gain);
  } else if (!live_copy.empty()) {
    std::lock_guard lock(recording->mutex);
    reset_recording_buffers(recording->state);
    co_return live_copy;
  }
  std::string text;
  {
    std::lock_guard lock(recording->mutex);
    auto& s = recording->state;
    text = std::exchange(s.local_text, {}) + decoded;
    reset_recording_buffers(s);
  }
  text = std::string(lexicon::trim_white_space(text));
  co_return text.empty() ? live_copy : text;
}

}  // namespace vl::engine
