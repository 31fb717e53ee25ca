#include "core/state/final_transcript.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "common/text.hpp"
#include "core/state/app_state.hpp"

namespace vl::state {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMinRate = 16000;

// What the routes work on, moved out of the record in one locked section.
struct Working {
  double duration_seconds = 0.2;
  bool streaming = false;
  bool batch = false;
  bool heard = false;
  bool cut_at_cap = false;
  bool session_open = false;
  std::vector<float> fallback;
  // Raised to 16 kHz for the sample-count thresholds only; every job gets the capture's own
  // rate, or an 8 kHz recording would be heard at double speed.
  std::uint32_t rate = kMinRate;
  std::uint32_t capture_rate = kMinRate;
  std::vector<std::string> hot_words;
  std::string language;
  std::string live_copy;
  std::string lost;       // why the cloud recognition ended early with nothing taking over
  std::string cut_short;  // set by a route that returns only part of the speech
};

Working take_working_copy(RecordingSlot& slot) {
  Working w;
  std::lock_guard lock(slot.mutex);
  RecordingState& s = slot.state;
  const auto now = RecordingState::Clock::now();
  s.recording = false;
  s.last_mic_use_at = now;
  const double seconds = std::chrono::duration<double>(now - s.started_at).count();
  w.duration_seconds = std::max(seconds > 0 ? seconds : 0.0, 0.2);
  w.streaming = std::exchange(s.streaming, false);
  w.batch = std::exchange(s.batch_upload, false);
  w.heard = s.fallback_voice_seen;
  w.session_open = s.session_open;
  w.cut_at_cap = w.batch && s.fallback_cap > 0 && s.fallback_samples.size() >= s.fallback_cap;
  w.fallback = std::move(s.fallback_samples);
  s.fallback_samples.clear();
  w.hot_words = std::move(s.upload_hot_words);
  s.upload_hot_words.clear();
  w.rate = std::max(s.sample_rate, kMinRate);
  w.capture_rate = s.sample_rate > 0 ? s.sample_rate : kMinRate;
  w.language = s.upload_language;
  w.live_copy = polish::trim(s.live_text);
  w.lost = s.recognition_lost;
  return w;
}

// Calls the callback in `slot` with `message` while holding the slot's lock; an empty slot
// drops the message.
void call_slot(Guarded<std::shared_ptr<std::function<void(const std::string&)>>>& slot, const std::string& message) {
  auto callback = slot.lock();
  if (*callback) (**callback)(message);
}

// The cloud recognition broke off. What it recognised before goes out with the reason for a
// banner that says the rest was lost; with nothing recognised the dictation fails with the
// reason, never ending as if the user had said nothing.
std::string broken_off(EngineShared& engine, Working& w, std::string text, std::string_view reason) {
  if (text.empty()) {
    call_slot(*engine.failure_callback, fmt::format("云端语音识别失败：{}", reason));
    return text;
  }
  w.cut_short = reason;
  return text;
}

// A blocking job that fails counts as an empty result, so the route's fall-backs and
// messages still run instead of the whole finish ending silently.
asio::awaitable<std::string> decode_or_empty(const TranscriptServices& services, std::vector<float> samples,
                                             std::uint32_t rate, bool agc) {
  if (!services.local_decode) co_return std::string();
  try {
    std::string text = co_await services.local_decode(std::move(samples), rate, agc);
    co_return text;
  } catch (const std::exception& e) {
    spdlog::warn("finalize_transcript: local decode failed: {}", e.what());
  }
  co_return std::string();
}

asio::awaitable<std::string> wav_or_empty(const TranscriptServices& services, openai_asr::UploadAudio& audio,
                                          bool agc) {
  if (!services.prepare_wav) co_return std::string();
  try {
    std::string wav = co_await services.prepare_wav(audio, agc);
    co_return wav;
  } catch (const std::exception& e) {
    spdlog::warn("finalize_transcript: upload audio failed: {}", e.what());
  }
  co_return std::string();
}

asio::awaitable<std::string> batch_route(EngineShared& engine, TranscriptServices& services, Working& w,
                                         const RecognitionSettings& settings) {
  if (!w.heard || w.fallback.size() <= w.rate / 8) {
    reset_recording_state(*engine.recording);
    co_return std::string();
  }
  // (No co_await inside ?: — GCC 12 mis-destroys the temporaries there.)
  openai_asr::UploadAudio audio{w.fallback, w.capture_rate};
  std::string wav = co_await wav_or_empty(services, audio, settings.enable_whisper_agc);
  openai_asr::TranscribeRequest request{.wav = std::move(wav),
                                        .base_url = settings.openai_asr_base_url,
                                        .model = settings.openai_asr_model,
                                        .api_key = settings.openai_asr_key,
                                        .hot_words = w.hot_words,
                                        .speech_locale = w.language,
                                        .timeout_seconds = upload_timeout_seconds(w.duration_seconds)};
  std::expected<std::string, std::string> uploaded = std::unexpected(std::string("no upload client"));
  if (services.upload) uploaded = co_await services.upload(std::move(request));
  if (uploaded) {
    reset_recording_state(*engine.recording);
    co_return polish::trim(*uploaded);
  }
  const std::string error = uploaded.error();
  if (engine.sense_voice_loaded->load() && w.fallback.size() > w.rate / 10 && services.local_decode) {
    // The WAV job may have raised the recording already: never twice.
    const bool agc = settings.enable_whisper_agc && !audio.gain_applied;
    std::string decoded = co_await decode_or_empty(services, std::move(w.fallback), w.capture_rate, agc);
    reset_recording_state(*engine.recording);
    if (!decoded.empty()) {
      call_slot(*engine.notice_callback, fmt::format("云端语音回包异常（{}），已由本机满血 FP32 模型无缝兜底", error));
      co_return decoded;
    }
  } else {
    reset_recording_state(*engine.recording);
  }
  call_slot(*engine.failure_callback, fmt::format("云端语音识别失败：{}", error));
  co_return std::string();
}

asio::awaitable<std::string> streaming_route(EngineShared& engine, TranscriptServices& services, Working& w,
                                             const RecognitionSettings& settings) {
  if (!w.heard && w.live_copy.empty()) {
    if (services.stop_streaming) services.stop_streaming();
    reset_recording_state(*engine.recording);
    co_return std::string();
  }
  // Without a session of its own the session record still holds an earlier dictation's
  // text, and nothing was asked of a service.
  StreamingFinal final{.complete = true};
  if (w.session_open && services.streaming_final) final = co_await services.streaming_final(kStreamingFinalWait);
  std::string text = final.text ? polish::trim(*final.text) : std::string();
  if (!text.empty()) {
    // The final result, or the latest partial one when the final came too late: either is
    // the dictation's text, and the service answered, so it is kept warm for the next.
    reset_recording_state(*engine.recording);
    if (services.prewarm_streaming) services.prewarm_streaming();
    co_return text;
  }
  if (w.heard && engine.sense_voice_loaded->load() && w.fallback.size() > w.rate / 10 && services.local_decode) {
    std::string decoded =
        co_await decode_or_empty(services, std::move(w.fallback), w.capture_rate, settings.enable_whisper_agc);
    if (!decoded.empty()) {
      reset_recording_state(*engine.recording);
      call_slot(*engine.notice_callback, "云端回包超时，已由本机满血 FP32 模型无缝兜底");
      co_return decoded;
    }
  }
  reset_recording_state(*engine.recording);
  // A session that failed while the finish waited for it: its switch to the local route
  // came after the recording had ended, so its reason is told here, with what it had
  // recognised before, as when it fails during the recording.
  if (!final.failure.empty()) co_return broken_off(engine, w, w.live_copy, final.failure);
  // Speech heard but no word of it came back, and no local decode stood in: the dictation
  // fails with the reason rather than ending as if nothing had been said.
  if (!final.complete && w.live_copy.empty()) co_return broken_off(engine, w, std::string(), kNoFinalResultReason);
  co_return w.live_copy;
}

asio::awaitable<std::string> local_route(EngineShared& engine, TranscriptServices& services, Working& w,
                                         const RecognitionSettings& settings) {
  RecordingSlot& slot = *engine.recording;
  if (!engine.sense_voice_loaded->load()) {
    reset_recording_state(slot);
    if (w.lost.empty()) co_return w.live_copy;
    co_return broken_off(engine, w, w.live_copy, w.lost);
  }
  bool needed = false;
  std::vector<float> take;
  {
    std::lock_guard lock(slot.mutex);
    RecordingState& s = slot.state;
    const std::uint64_t uncovered =
        s.voiced_samples > s.local_applied_samples ? s.voiced_samples - s.local_applied_samples : 0;
    needed = s.voice_seen && (uncovered > w.rate / 16 || s.live_text.empty());
    take = std::move(s.take_samples);
    s.take_samples.clear();
    s.voice_seen = false;
    s.local_applied_samples = 0;
    s.voiced_samples = 0;
  }
  std::string decoded;
  if (needed) {
    if (take.size() > w.rate / 10)
      decoded = co_await decode_or_empty(services, std::move(take), w.capture_rate, settings.enable_whisper_agc);
  } else if (!w.live_copy.empty()) {
    reset_recording_state(slot);
    co_return w.live_copy;
  }
  std::string committed;
  {
    std::lock_guard lock(slot.mutex);
    committed = std::move(slot.state.local_text);
    slot.state.local_text.clear();
  }
  std::string text = polish::trim(committed + decoded);
  reset_recording_state(slot);
  co_return text.empty() ? w.live_copy : text;
}

}  // namespace

double upload_timeout_seconds(double duration_seconds) {
  return std::min(14.0, std::max(6.5, 0.45 * duration_seconds + 5.5));
}

void reset_recording_state(RecordingSlot& slot) {
  std::lock_guard lock(slot.mutex);
  RecordingState& s = slot.state;
  s.streaming = false;
  s.batch_upload = false;
  s.upload_hot_words.clear();
  // The storage goes too: a long dictation's recording must not stay resident until the next.
  std::vector<float>().swap(s.take_samples);
  std::vector<float>().swap(s.fallback_samples);
  s.local_text.clear();
  s.voice_seen = false;
  s.fallback_voice_seen = false;
  s.quiet_samples = 0;
}

asio::awaitable<FinalTranscript> finalize_transcript(std::shared_ptr<EngineShared> engine,
                                                     TranscriptServices services) {
  // The watchdog and local live decoding of this dictation end at their next check.
  if (auto flag = std::exchange(*engine->task_stop_flag->lock(), nullptr)) flag->store(true);
  if (services.reset_level_meter) services.reset_level_meter();
  Working w = take_working_copy(*engine->recording);
  const RecognitionSettings settings = engine->recognition_settings->copy();

  FinalTranscript out{.duration_seconds = w.duration_seconds, .cut_at_cap = w.cut_at_cap};
  if (w.batch) {
    out.text = co_await batch_route(*engine, services, w, settings);
  } else if (w.streaming) {
    out.text = co_await streaming_route(*engine, services, w, settings);
  } else {
    out.text = co_await local_route(*engine, services, w, settings);
  }
  out.cut_short = std::move(w.cut_short);
  if (out.text.size() > kMaxTranscriptBytes) {
    spdlog::warn("finalize_transcript: a transcript of {} bytes dropped", out.text.size());
    const bool cloud = w.batch || w.streaming;
    call_slot(*engine->failure_callback,
              fmt::format("{}识别结果长达 {} 字节，远超一次听写的长度（上限 {} KB），已丢弃",
                          cloud ? "云端语音识别失败：" : "本机语音识别失败：", out.text.size(), kMaxTranscriptBytes / 1024));
    out.text.clear();
    out.cut_short.clear();
  }
  co_return out;
}

}  // namespace vl::state
