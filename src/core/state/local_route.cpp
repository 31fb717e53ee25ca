/*
 * Builds the handles for the engine's recognition tasks and spawns those tasks on the asynchronous
 * executor, with decodes sent to the blocking one. Both spawning functions put their stop flag
 * into the same slot, so a new task takes the place of the one before it. The watchdog's switch
 * handle leads to switch_to_local_recognition, whose start handle leads to start_local_decoding,
 * which thereby also replaces the watchdog's own flag. Callbacks are reached through shared slots
 * and called with no lock held.
 */
#include "core/state/local_route.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "audio/dsp/gain.hpp"
#include "audio/engine/weak_network.hpp"
#include "audio/volc_asr/volc_session.hpp"
#include "core/state/blocking_job.hpp"

namespace vl::state {

namespace asio = boost::asio;

namespace {

// The callable in `slot`, copied out and called with no lock held; an empty slot drops it.
std::function<void(const std::string&)> through_slot(std::shared_ptr<Guarded<NoticeCallback>> slot) {
  // Holds the slot, not the callback in it, so a callback installed or replaced later is the one
  // the next call finds.
  return [slot = std::move(slot)](const std::string& text) {
    NoticeCallback callback = slot->copy();
    // Two tests: the holder itself may be null, and the function it points to may be empty.
    if (callback && *callback) (*callback)(text);
  };
}

engine::LiveTextSink live_text_sink(const std::shared_ptr<EngineShared>& engine) {
  // Captures only the callback slot, so a task holding this sink does not keep the whole engine
  // alive through it.
  return [slot = engine->live_text_callback](const std::string& text, bool definite) {
    LiveTextCallback callback = slot->copy();  // called with no lock held
    if (callback && *callback) (*callback)(text, definite);
  };
}

// Decodes run under this same lock, so the answer waits for one under way. The pointer is only
// compared, never kept past the lock.
bool local_loaded(const std::shared_ptr<EngineShared>& engine) { return engine->sense_voice->lock()->get() != nullptr; }

// Completion handler of the spawned tasks: `error` is null after a normal end; otherwise
// rethrowing it gives access to its text.
void log_end(const char* what, std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    spdlog::error("{}: {}", what, e.what());
  }
}

// Named steps rather than lambdas inside co_await: g++ 12 destroys such temporaries twice.
asio::awaitable<std::string> run_local_decode(std::shared_ptr<sense_voice::RecognizerSlot> slot,
                                              asio::any_io_executor blocking, std::vector<float> samples, uint32_t rate,
                                              bool whisper_gain) {
  try {
    // The shared pointer lets the job be copied without copying the audio, and lets a const lambda
    // move the samples out. The job is therefore good for one run: a second would find the vector
    // already emptied.
    auto owned = std::make_shared<std::vector<float>>(std::move(samples));
    const auto job = [slot, owned, rate, whisper_gain] {
      return decode_local_blocking(*slot, std::move(*owned), rate, whisper_gain);
    };
    std::string text = co_await run_blocking(blocking, job);
    co_return text;
  } catch (const std::exception& e) {
    // A failed job ends as a warning and an empty text, which the caller can't tell from having no
    // recogniser loaded.
    spdlog::warn("run_local_decode: {}", e.what());
  }
  co_return std::string();
}

}  // namespace

std::string decode_local_blocking(sense_voice::RecognizerSlot& slot, std::vector<float> samples, uint32_t rate,
                                  bool whisper_gain) {
  // Works on this function's own copy of the samples, taken by value.
  if (whisper_gain) dsp::normalize_gain_in_place(samples);
  return sense_voice::decode_in_slot(slot, samples, rate);
}

engine::LocalDecoder make_local_decoder(const std::shared_ptr<EngineShared>& engine, EngineExecutors executors) {
  return [slot = engine->sense_voice, blocking = executors.blocking](std::vector<float> samples, uint32_t rate,
                                                                     bool whisper_gain) {
    // The coroutine takes its parameters by value, so its frame owns the samples and the slot
    // after this lambda has returned.
    return run_local_decode(slot, blocking, std::move(samples), rate, whisper_gain);
  };
}

void start_local_decoding(const std::shared_ptr<EngineShared>& engine, EngineExecutors executors) {
  auto stop = engine::replace_stop_flag(*engine->task_stop_flag);
  // The handles get the same flag that now sits in the slot, so the next replacement reaches this
  // task. The gain switch is read from the settings when the task asks, not fixed here.
  engine::LocalDecodingHandles handles{
      engine->recording,
      stop,
      [settings = engine->recognition_settings] { return settings->lock()->enable_whisper_agc; },
      make_local_decoder(engine, executors),
      live_text_sink(engine),
      engine::periodic_ticks(executors.tasks, engine::kLocalDecodeTick)};
  asio::co_spawn(executors.tasks, engine::local_decode_task(std::move(handles)),
                 [](std::exception_ptr e) { log_end("local_decode_task", e); });
}

void switch_to_local_recognition(const std::shared_ptr<EngineShared>& engine, EngineExecutors executors,
                                 const std::string& notice) {
  engine::LocalSwitchHandles handles{
      engine->recording,
      [volc = engine->volc] {
        // The engine may have no streaming records; there is then no capture to stop.
        if (volc) volc::stop_capture(*volc->live_state);
      },
      [engine] { return local_loaded(engine); },
      [engine, executors] { start_local_decoding(engine, executors); },
      through_slot(engine->notice_callback),
      through_slot(engine->recognition_lost_callback)};
  engine::switch_to_local_recognition(handles, notice);
}

void start_weak_network_watchdog(const std::shared_ptr<EngineShared>& engine, EngineExecutors executors) {
  auto stop = engine::replace_stop_flag(*engine->task_stop_flag);
  // Without streaming records the watchdog gets a counter of its own that stays at 0, as if no
  // server frame had come.
  auto responses = engine->volc ? engine->volc->server_frame_count : std::make_shared<std::atomic<uint64_t>>(0);
  engine::WatchdogHandles handles{
      engine->recording,
      stop,
      responses,
      [engine] { return local_loaded(engine); },
      [engine, executors](const std::string& notice) { switch_to_local_recognition(engine, executors, notice); },
      live_text_sink(engine),
      engine::periodic_ticks(executors.tasks, engine::kWatchdogTick)};
  asio::co_spawn(executors.tasks, engine::weak_network_watchdog_task(std::move(handles)),
                 [](std::exception_ptr e) { log_end("weak_network_watchdog_task", e); });
}

void bind_local_recognition(DictationServices& services, std::weak_ptr<AppState> state, EngineExecutors executors) {
  // Each of the three lambdas locks the state for one call only and does nothing once the state is
  // gone; the executors are copied in.
  services.start_local_decoding = [state, executors] {
    if (auto s = state.lock()) start_local_decoding(s->engine, executors);
  };
  services.start_weak_network_watchdog = [state, executors] {
    if (auto s = state.lock()) start_weak_network_watchdog(s->engine, executors);
  };
  services.switch_to_local_recognition = [state, executors](const std::string& message) {
    if (auto s = state.lock()) switch_to_local_recognition(s->engine, executors, message);
  };
}

}  // namespace vl::state
