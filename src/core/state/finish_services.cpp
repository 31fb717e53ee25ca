/*
 * Binds the finish's services to the state's shared engine and clients. Each callback captures by
 * value the shared pointers, executor or hooks it needs, and none holds the AppState itself.
 * Captures of a coroutine lambda live in the closure and not in the coroutine frame, so the
 * TranscriptServices must outlive every awaitable obtained from it.
 */
#include "core/state/finish_services.hpp"

#include "audio/openai_asr/prewarm.hpp"
#include "audio/volc_asr/volc_session.hpp"
#include "core/state/app_state.hpp"
#include "core/state/blocking_job.hpp"

namespace vl::state {

namespace asio = boost::asio;

TranscriptServices make_transcript_services(const std::shared_ptr<AppState>& state, asio::any_io_executor blocking,
                                            RecogniserHooks hooks) {
  auto engine = state->engine;
  TranscriptServices s;
  if (hooks.to_pcm16) {
    // The recording is borrowed by the job: the finish awaits it and keeps the samples.
    s.prepare_wav = [blocking, convert = hooks.to_pcm16](openai_asr::UploadAudio& audio,
                                                          bool agc) -> asio::awaitable<std::string> {
      // Captured as a pointer so that the gain changes the caller's samples; the recording must
      // therefore stay alive until the await below ends.
      const auto job = [convert, audio = &audio, agc] {
        return openai_asr::prepare_upload_wav_blocking(*audio, agc, convert);
      };
      co_return co_await run_blocking(blocking, job);
    };
  }
  s.upload = [blocking, client = engine->transcription_client](openai_asr::TranscribeRequest request)
      -> asio::awaitable<std::expected<std::string, std::string>> {
    // A failed upload comes back as an error value, which the caller can answer with a local
    // decode.
    auto result = co_await openai_asr::transcribe_openai(blocking, client, std::move(request));
    if (!result) co_return std::unexpected(result.error());
    co_return std::move(result->text);
  };
  s.streaming_final = [volc = engine->volc](std::chrono::milliseconds wait) -> asio::awaitable<StreamingFinal> {
    volc::VolcFinal final = co_await volc::finish_volc_stream(volc, wait);
    co_return StreamingFinal{std::move(final.text), final.complete, std::move(final.failure)};
  };
  s.stop_streaming = [volc = engine->volc] { volc::stop_capture(*volc->live_state); };
  s.prewarm_streaming = [blocking, engine] {
    // Read at each call, not when the services are built, so a setting changed during the
    // dictation already counts for the next connection.
    const RecognitionSettings current = engine->recognition_settings->copy();
    openai_asr::prewarm_volc_connection(blocking,
                                        {current.asr_provider, current.volc_speech_key, current.openai_asr_base_url,
                                         current.openai_asr_key},
                                        *engine->volc, engine->transcription_client);
  };
  if (hooks.local_decode_blocking) {
    s.local_decode = [blocking, decode = hooks.local_decode_blocking](std::vector<float> samples, std::uint32_t rate,
                                                                      bool agc) -> asio::awaitable<std::string> {
      // The job is const, so a vector captured directly could only be copied out of it. Through
      // the shared pointer the samples are moved into the decoder, which means the job can run
      // only once.
      auto owned = std::make_shared<std::vector<float>>(std::move(samples));
      const auto job = [decode, owned, rate, agc] { return decode(std::move(*owned), rate, agc); };
      co_return co_await run_blocking(blocking, job);
    };
  }
  s.reset_level_meter = std::move(hooks.reset_level_meter);
  return s;
}

PolishRequestFn make_polish_request(const std::shared_ptr<AppState>& state) {
  return [clients = state->llm_clients](const polish::CompletionRequest& request, const polish::FragmentObserver& sink,
                                        std::stop_token stop) -> std::expected<polish::Completion, std::string> {
    // Without clients the request fails as a value, like any other failed request, and nothing is
    // dereferenced.
    if (!clients) return std::unexpected(std::string("no polishing client"));
    return polish::stream_polish(request, *clients, sink, std::move(stop));
  };
}

}  // namespace vl::state
