/*
 * Loads a recogniser on a detached thread and swaps it into a slot that decoding also locks. Each
 * request takes a rising generation number, and a finished load is installed only over a lower
 * one, whatever order the loads end in. The slot is not locked during the load itself, so decoding
 * can go on with the old recogniser meanwhile.
 */
#include "audio/sense_voice/reload.hpp"

#include <spdlog/spdlog.h>

#include <system_error>
#include <thread>

namespace vl::sense_voice {

uint64_t next_reload_generation() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1) + 1;
}

bool run_reload(const ReloadTargets& targets, const std::string& language, uint64_t generation,
                const RuntimeLocator& locator, const std::function<void()>& on_ready) {
  {
    auto slot = targets.slot->lock();
    if (*slot && (*slot)->language() == language) {
      // Keeping this recogniser is this request's outcome: an older load must not replace it.
      if ((*slot)->generation < generation) (*slot)->generation = generation;
      targets.loaded->store(true);
      return false;
    }
  }
  // From here to the load, a failure leaves the slot and both flags as they were.
  auto files = locator.find_model ? locator.find_model() : std::nullopt;
  if (!files) return false;
  auto runtime_path = locator.find_runtime ? locator.find_runtime() : std::nullopt;
  if (!runtime_path) return false;
  if (locator.model_usable && !locator.model_usable(*files, *runtime_path)) {
    spdlog::info("reload_sense_voice: {} is not usable", files->model.string());
    return false;
  }
  RecognizerOptions options = locator.options;
  options.language = language;
  auto loaded = load_sherpa_runtime(*files, *runtime_path, options);
  if (!loaded) {
    spdlog::info("reload_sense_voice: {}", loaded.error());
    return false;
  }
  std::shared_ptr<SherpaRuntime> fresh = std::move(*loaded);
  fresh->generation = generation;
  // Read before the swap, after which `fresh` holds the old runtime and is then reset.
  const bool is_fp32 = fresh->is_fp32();
  bool installed = false;
  {
    auto slot = targets.slot->lock();
    // A newer request may already have settled the slot; then this recogniser is dropped.
    if (!*slot || (*slot)->generation < generation) {
      // If request 2 has installed first, request 1 finds 2 < 1 false and skips this.
      std::swap(*slot, fresh);
      installed = true;
    }
    fresh.reset();  // the replaced (or dropped) runtime, destroyed while no decode can hold it
  }
  if (!installed) return false;
  targets.loaded->store(true);
  targets.full_fp32->store(is_fp32);
  spdlog::info("reload_sense_voice: local recogniser ready ({})", is_fp32 ? "full model" : "int8 model");
  if (on_ready) on_ready();
  return true;
}

void reload_sense_voice(ReloadTargets targets, std::string language, RuntimeLocator locator,
                        std::function<void()> on_ready) {
  // Taken on the caller's thread, so numbers follow the order of calls, not of thread starts.
  const uint64_t generation = next_reload_generation();
  try {
    std::thread([targets = std::move(targets), language = std::move(language), generation,
                 locator = std::move(locator), on_ready = std::move(on_ready)] {
      run_reload(targets, language, generation, locator, on_ready);
    }).detach();
  } catch (const std::system_error& e) {
    spdlog::warn("reload_sense_voice: cannot start the load thread: {}", e.what());
  }
}

// The lock is held through the whole decode, so a swap waits and cannot destroy the runtime in
// use. An empty slot gives an empty text.
std::string decode_in_slot(RecognizerSlot& slot, std::span<const float> samples, uint32_t sample_rate) {
  auto held = slot.lock();
  if (!*held) return {};
  return decode_with_sense_voice(**held, samples, sample_rate);
}

}  // namespace vl::sense_voice
