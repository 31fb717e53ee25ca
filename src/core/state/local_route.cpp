#include "core/state/local_route.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "audio/engine/weak_network.hpp"
#include "audio/sense_voice/reload.hpp"
#include "audio/volc_asr/volc_session.hpp"

namespace vl::state {

namespace asio = boost::asio;

namespace {

engine::LiveTextSink live_text_sink(const std::shared_ptr<EngineShared>& engine) {
  return [slot = engine->live_text_callback](const std::string& text, bool definite) {
    LiveTextCallback callback = slot->copy();  // called with no lock held
    if (callback && *callback) (*callback)(text, definite);
  };
}

bool local_loaded(const std::shared_ptr<EngineShared>& engine) { return engine->sense_voice->lock()->get() != nullptr; }

void log_end(const char* what, std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    spdlog::error("{}: {}", what, e.what());
  }
}

}  // namespace

namespace {

asio::awaitable<std::string> decode_on_slot(std::shared_ptr<sense_voice::RecognizerSlot> slot, std::vector<float> samples,
                                            uint32_t rate) {
  co_return sense_voice::decode_in_slot(*slot, samples, rate);
}

// Named steps rather than lambdas inside co_await: g++ 12 destroys such temporaries twice.
asio::awaitable<std::string> run_local_decode(std::shared_ptr<sense_voice::RecognizerSlot> slot,
                                              asio::any_io_executor blocking, std::vector<float> samples, uint32_t rate) {
  try {
    auto job = decode_on_slot(std::move(slot), std::move(samples), rate);
    auto on_pool = asio::co_spawn(blocking, std::move(job), asio::use_awaitable);
    std::string text = co_await std::move(on_pool);
    co_return text;
  } catch (const std::exception& e) {
    spdlog::warn("run_local_decode: {}", e.what());
  }
  co_return std::string();
}

}  // namespace

engine::LocalDecoder make_local_decoder(const std::shared_ptr<EngineShared>& engine, EngineExecutors executors) {
  // The recogniser reads the samples at their own rate; the gain switch is applied by the
  // caller's audio path before the samples reach here.
  return [slot = engine->sense_voice, blocking = executors.blocking](std::vector<float> samples, uint32_t rate, bool) {
    return run_local_decode(slot, blocking, std::move(samples), rate);
  };
}

void start_local_decoding(const std::shared_ptr<EngineShared>& engine, EngineExecutors executors) {
  auto stop = engine::replace_stop_flag(*engine->task_stop_flag);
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
        if (volc) volc::stop_capture(*volc->live_state);
      },
      [engine] { return local_loaded(engine); },
      [engine, executors] { start_local_decoding(engine, executors); },
      [slot = engine->notice_callback](const std::string& text) {
        NoticeCallback callback = slot->copy();
        if (callback && *callback) (*callback)(text);
      }};
  engine::switch_to_local_recognition(handles, notice);
}

void start_weak_network_watchdog(const std::shared_ptr<EngineShared>& engine, EngineExecutors executors) {
  auto stop = engine::replace_stop_flag(*engine->task_stop_flag);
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

}  // namespace vl::state
