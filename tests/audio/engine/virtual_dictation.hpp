// A dictation on a virtual clock: the capture path fed with scripted speech and silence in
// 10 ms buffers (the gate's bookkeeping as the capture path does it), tick sources that wake
// on virtual time, and a fake recogniser that writes one "说" per 0.1 s of voiced audio it
// is given. Everything runs on one io_context, polled between virtual milliseconds.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine/local_decoding.hpp"
#include "audio/engine/recording_state.hpp"

namespace vl::test {

namespace asio = boost::asio;

class VirtualDictation {
 public:
  static constexpr uint32_t kRate = 16000;
  static constexpr size_t kBuffer = kRate / 100;  // 10 ms

  // `voiced(t)`: whether the speaker is talking at virtual second t.
  explicit VirtualDictation(std::function<bool(double)> voiced, bool streaming = false) : voiced_(std::move(voiced)) {
    auto& s = slot->state;
    s.sample_rate = kRate;
    s.recording = true;
    s.streaming = streaming;
  }

  // A tick source on the virtual clock: first tick at once, then every `period`.
  engine::TickSource ticks(std::chrono::milliseconds period) {
    auto next = std::make_shared<double>(now_);
    return [this, next, period]() -> asio::awaitable<void> {
      const double due = *next;
      *next += period.count() / 1000.0;
      if (due <= now_ + 1e-9) co_return;
      auto timer = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
      waiters_.push_back({due, timer});
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    };
  }

  // The fake recogniser: one "说" per 0.1 s of voiced samples; records what it was given.
  engine::LocalDecoder decoder() {
    return [this](std::vector<float> samples, uint32_t, bool) -> asio::awaitable<std::string> {
      size_t voiced = 0;
      for (float x : samples) voiced += std::fabs(x) > 0.05f;
      decoded_lengths.push_back(samples.size());
      std::string text;
      for (size_t i = 0; i < voiced / (kRate / 10); ++i) text += "说";
      co_return text;
    };
  }

  engine::LiveTextSink sink() {
    return [this](const std::string& text, bool definite) { live.push_back({text, definite}); };
  }

  // Advances the virtual clock to `until` seconds, capturing 10 ms buffers and waking ticks.
  void run_until(double until) {
    io.poll();
    while (now_ + 1e-9 < until) {
      capture_buffer();
      now_ += static_cast<double>(kBuffer) / kRate;
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (it->due <= now_ + 1e-9) {
          it->timer->cancel();
          it = waiters_.erase(it);
        } else {
          ++it;
        }
      }
      io.restart();
      io.poll();
    }
  }

  void stop_recording() {
    std::lock_guard lock(slot->mutex);
    slot->state.recording = false;
  }

  double now() const { return now_; }

  struct Live {
    std::string text;
    bool definite;
  };

  asio::io_context io;
  std::shared_ptr<RecordingSlot> slot = std::make_shared<RecordingSlot>();
  std::vector<Live> live;
  std::vector<size_t> decoded_lengths;

 private:
  // What the capture path does with one buffer while recording.
  void capture_buffer() {
    const bool voice = voiced_(now_);
    std::vector<float> buffer(kBuffer);
    for (size_t i = 0; i < kBuffer; ++i) buffer[i] = voice ? (i % 2 ? 0.3f : -0.3f) : 0.0f;
    std::lock_guard lock(slot->mutex);
    auto& s = slot->state;
    if (!s.recording) return;
    if (!s.batch_upload) s.take_samples.insert(s.take_samples.end(), buffer.begin(), buffer.end());
    if (s.streaming || s.batch_upload) s.fallback_samples.insert(s.fallback_samples.end(), buffer.begin(), buffer.end());
    if (voice) {
      s.voice_seen = true;
      s.fallback_voice_seen = true;
      s.voiced_samples += kBuffer;
      s.quiet_samples = 0;
      s.live_text_definite = false;
    } else {
      s.quiet_samples += kBuffer;
      if (!s.voice_seen && s.take_samples.size() > kRate / 4) {
        s.take_samples.erase(s.take_samples.begin(), s.take_samples.end() - kRate / 4);
      }
    }
  }

  struct Waiter {
    double due;
    std::shared_ptr<asio::steady_timer> timer;
  };
  std::function<bool(double)> voiced_;
  double now_ = 0;
  std::vector<Waiter> waiters_;
};

inline std::string says(size_t tenths) {
  std::string out;
  for (size_t i = 0; i < tenths; ++i) out += "说";
  return out;
}

}  // namespace vl::test
