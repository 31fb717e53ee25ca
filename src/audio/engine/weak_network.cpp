#include "audio/engine/weak_network.hpp"

#include <algorithm>

namespace vl::engine {

namespace asio = boost::asio;

void switch_to_local_recognition(const LocalSwitchHandles& h, const std::string& notice) {
  const bool loaded = h.local_loaded && h.local_loaded();  // its own lock: never inside the record's
  {
    std::lock_guard lock(h.recording->mutex);
    auto& s = h.recording->state;
    if (!s.streaming) return;
    s.streaming = false;
    // The kept copy holds the whole dictation from its first sample: nothing said is lost.
    if (!s.fallback_samples.empty()) s.take_samples = std::exchange(s.fallback_samples, {});
    if (!loaded) s.recognition_lost = notice;
  }
  if (h.stop_capture) h.stop_capture();
  if (!loaded) {
    // No model took over, so no take-over is announced: the finish says what was lost.
    if (h.lost) h.lost(notice);
    return;
  }
  bool recording = false;
  {
    std::lock_guard lock(h.recording->mutex);
    recording = h.recording->state.recording;
  }
  if (recording && h.start_local_decoding) h.start_local_decoding();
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

}  // namespace vl::engine
