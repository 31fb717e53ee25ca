// A state on fake platform parts, fake recognition services and a fake desktop for the
// finish tests; awaitables run to completion on a private io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "core/state/app_state.hpp"
#include "core/state/final_transcript.hpp"
#include "support/fake_platform.hpp"
#include "test_util.hpp"

namespace vl::test {

template <class T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out = std::move(value);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void run_task(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Recognition services that answer from fields and record what they were asked.
struct FakeRecognition {
  std::optional<std::expected<std::string, std::string>> upload_answer;  // nullopt: never asked expected
  std::optional<std::string> streaming_answer;
  bool streaming_complete = true;  // the service's final result came
  std::string decoded;
  std::vector<openai_asr::TranscribeRequest> uploads;
  std::vector<std::chrono::milliseconds> streaming_waits;
  std::vector<std::size_t> decoded_sizes;
  std::vector<std::uint32_t> job_rates;  // the rate each WAV or decode job was given
  bool wav_throws = false, decode_throws = false;
  int stops = 0, prewarms = 0, wavs = 0;

  state::TranscriptServices services() {
    namespace asio = boost::asio;
    state::TranscriptServices s;
    s.prepare_wav = [this](openai_asr::UploadAudio& audio, bool) -> asio::awaitable<std::string> {
      ++wavs;
      job_rates.push_back(audio.rate);
      if (wav_throws) throw std::runtime_error("out of memory");
      co_return std::string("WAV");
    };
    s.upload = [this](openai_asr::TranscribeRequest r) -> asio::awaitable<std::expected<std::string, std::string>> {
      uploads.push_back(r);
      co_return upload_answer.value_or(std::unexpected(std::string("no answer scripted")));
    };
    s.streaming_final = [this](std::chrono::milliseconds wait) -> asio::awaitable<state::StreamingFinal> {
      streaming_waits.push_back(wait);
      ++stops;  // the streaming final closes the feed on every path
      co_return state::StreamingFinal{streaming_answer, streaming_complete};
    };
    s.stop_streaming = [this] { ++stops; };
    s.prewarm_streaming = [this] { ++prewarms; };
    s.local_decode = [this](std::vector<float> samples, std::uint32_t rate, bool) -> asio::awaitable<std::string> {
      decoded_sizes.push_back(samples.size());
      job_rates.push_back(rate);
      if (decode_throws) throw std::runtime_error("decoder crashed");
      co_return decoded;
    };
    return s;
  }
};

struct EngineFixture : ::testing::Test {
  TempDir dir;
  FakePlatform fakes = make_fake_platform_parts(dir.path);
  std::shared_ptr<state::AppState> state = state::AppState::create(fakes.platform());
  std::vector<std::string> notices, failures;

  EngineFixture() {
    state->engine->notice_callback->replace(std::make_shared<std::function<void(const std::string&)>>(
        [this](const std::string& m) { notices.push_back(m); }));
    state->engine->failure_callback->replace(std::make_shared<std::function<void(const std::string&)>>(
        [this](const std::string& m) { failures.push_back(m); }));
  }

  // A recording of `seconds` at `rate` (16 kHz unless given) on the route given by the flags.
  void record(double seconds, bool streaming, bool batch, bool voice, std::string live_text = {},
              uint32_t rate = 16000) {
    std::lock_guard lock(state->engine->recording->mutex);
    auto& s = state->engine->recording->state;
    s.recording = true;
    s.streaming = streaming;
    s.batch_upload = batch;
    s.sample_rate = rate;
    s.started_at = RecordingState::Clock::now() - std::chrono::microseconds(static_cast<long>(seconds * 1e6));
    s.fallback_samples.assign(static_cast<std::size_t>(seconds * rate), 0.1f);
    s.take_samples = s.fallback_samples;
    s.fallback_voice_seen = voice;
    s.voice_seen = voice;
    s.live_text = std::move(live_text);
    // As the start leaves it: the record is this dictation's, and so is its session.
    s.dictation = state->dictation_generation->copy();
    s.session_open = streaming;
  }
};

}  // namespace vl::test
