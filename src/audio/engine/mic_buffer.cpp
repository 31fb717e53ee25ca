#include "audio/engine/mic_buffer.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "audio/dsp/resample.hpp"
#include "audio/engine/level_meter.hpp"
#include "audio/volc_asr/volc_queue.hpp"

namespace vl::engine {

namespace {

// Keeps the newest `keep` samples of `samples`.
void keep_newest(std::vector<float>& samples, std::size_t keep) {
  if (samples.size() <= keep) return;
  samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(keep));
}

}  // namespace

std::size_t pre_roll_keep(uint32_t rate) {
  return std::max<std::size_t>(1600, static_cast<std::size_t>(0.22 * static_cast<double>(rate)));
}

float buffer_rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  const std::size_t step = samples.size() >= 16 ? 4 : 1;
  float sum = 0.0f;
  std::size_t used = 0;
  for (std::size_t i = 0; i < samples.size(); i += step, ++used) sum += samples[i] * samples[i];
  return std::sqrt(sum / static_cast<float>(used));
}

float gate_for(bool whisper_gain) { return whisper_gain ? kWhisperGate : kGate; }

float whisper_gain_for(float rms, bool whisper_gain) {
  if (!whisper_gain || !(rms > gate_for(true)) || !(rms > 0.0018f) || !(rms < 0.045f)) return 1.0f;
  return std::min(4.5f, std::max(1.0f, 0.065f / rms));
}

void apply_whisper_gain(std::span<float> samples, float gain) {
  for (float& x : samples) {
    float y = x * gain;
    if (std::abs(y) > 0.65f) y = std::tanh(y);
    x = y;
  }
}

void process_mic_buffer(const MicBufferContext& context, std::span<const float> samples) {
  if (samples.empty() || !context.recording) return;
  auto& slot = *context.recording;
  bool batch = false;
  bool fed = false;
  uint64_t cap = 0;
  uint32_t rate = 0;
  {
    std::lock_guard lock(slot.mutex);
    auto& st = slot.state;
    if (context.stream_rate != 0 && context.stream_rate != st.sample_rate) return;
    if (!st.recording) {
      st.pre_roll.insert(st.pre_roll.end(), samples.begin(), samples.end());
      keep_newest(st.pre_roll, pre_roll_keep(st.sample_rate));
      return;
    }
    batch = st.batch_upload;
    cap = st.fallback_cap;
    rate = st.sample_rate;
  }

  const bool whisper = context.whisper_gain_on && context.whisper_gain_on();
  const float rms = buffer_rms(samples);
  level_meter().lock()->raw_level = meter_from_rms(rms);
  const float gate = gate_for(whisper);
  const bool voiced = rms > gate;

  std::optional<uint64_t> voiced_total;
  {
    std::lock_guard lock(slot.mutex);
    auto& st = slot.state;
    if (!st.recording) return;
    // The lists follow the route as it is now: a switch to local recognition since the first
    // look has moved the recording into take_samples, and this buffer belongs after it. On a
    // streaming route nothing reads take_samples (the switch and the finish use the fallback
    // copy), so the recording is kept once, not twice.
    batch = st.batch_upload;
    // Decided with the append: a buffer the feed's lead-in took along is not queued twice,
    // and one it did not take is queued behind the lead-in (the feed opens under its own
    // lock, which the queueing below waits for).
    fed = st.streaming && st.stream_fed;
    const bool keeps_fallback = st.streaming || batch;
    cap = st.fallback_cap;
    if (!batch && !st.streaming) st.take_samples.insert(st.take_samples.end(), samples.begin(), samples.end());
    if (keeps_fallback && st.fallback_samples.size() < cap) {
      // Room for the whole dictation at once: pages are only touched as audio arrives, and a
      // long recording is never copied into a larger buffer while it grows.
      if (st.fallback_samples.capacity() < cap) st.fallback_samples.reserve(cap + samples.size() + rate);
      st.fallback_samples.insert(st.fallback_samples.end(), samples.begin(), samples.end());
    }
    if (voiced) {
      st.voice_seen = true;
      st.fallback_voice_seen = true;
      st.live_text_definite = false;
      st.voiced_samples += samples.size();
      st.quiet_samples = 0;
      if (batch) voiced_total = st.voiced_samples;
    } else {
      st.quiet_samples += samples.size();
      const std::size_t window = rate / 4;
      if (!batch && !st.voice_seen) keep_newest(st.take_samples, window);
      if (keeps_fallback && !st.fallback_voice_seen) keep_newest(st.fallback_samples, window);
    }
  }
  if (voiced_total) {
    const uint64_t unit = std::max<uint64_t>(1, rate / 5);
    level_meter().lock()->recognized_count = std::max<uint64_t>(1, *voiced_total / unit);
  }
  if (!fed || !context.volc) return;

  std::vector<float> copy(samples.begin(), samples.end());
  // Inside the whisper window the gain is always above 1 (0.065 / 0.045 ≈ 1.44).
  if (float gain = whisper_gain_for(rms, whisper); gain > 1.0f) apply_whisper_gain(copy, gain);
  auto pcm = dsp::resample_to_pcm16(copy, static_cast<double>(rate));
  if (!pcm.empty()) volc::queue_volc_audio(*context.volc, pcm);
}

}  // namespace vl::engine
