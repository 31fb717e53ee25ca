// The pieces start, cancel, failure and the context thread share: the dictation number, the
// phase setter's fallback, the engine task's stop slot.
#include <spdlog/spdlog.h>

#include "core/state/dictation.hpp"
#include "core/state/snapshot.hpp"

namespace vl::state {

uint64_t end_dictation_generation(AppState& state) {
  auto generation = state.dictation_generation->lock();
  return ++*generation;
}

void set_dictation_phase(AppState& state, const DictationPhase& phase) {
  auto services = state.dictation_services.copy();
  if (services && services->set_dictation_phase) {
    services->set_dictation_phase(phase);
    return;
  }
  state.inner.lock()->phase = phase;
  emit_state_changed(state);
}

void stop_engine_task(EngineShared& engine) {
  std::shared_ptr<std::atomic<bool>> flag;
  {
    auto slot = engine.task_stop_flag->lock();
    flag = std::move(*slot);
    slot->reset();
  }
  if (flag) flag->store(true);
}

}  // namespace vl::state

namespace vl::state {

std::function<engine::MicStreamHooks(const std::shared_ptr<EngineShared>&)> capture_mic_stream_hooks(
    std::shared_ptr<platform::AudioCapture> capture, engine::MicClock now) {
  return [capture = std::move(capture), now = std::move(now)](const std::shared_ptr<EngineShared>& shared) {
    engine::MicBufferContext context;
    context.recording = shared->recording;
    context.volc = shared->volc;
    context.whisper_gain_on = [settings = shared->recognition_settings] {
      return settings->lock()->enable_whisper_agc;
    };
    return engine::make_mic_stream_hooks(capture, std::move(context), now);
  };
}

}  // namespace vl::state
