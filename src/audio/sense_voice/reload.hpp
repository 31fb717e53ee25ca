// The engine's recogniser slot and its reloads. A reload runs on a short-lived thread of its
// own: it keeps a loaded recogniser of the same language, otherwise finds the model and the
// runtime, has the model checked in a child process (model_check.hpp), creates the
// recogniser outside the slot's lock and swaps it in. Reloads may overlap; each takes a
// generation number when it is requested, and the slot only ever moves to a newer one, so
// the last request wins even when an older load finishes later.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/sense_voice/sherpa_runtime.hpp"
#include "common/guarded.hpp"

namespace vl::sense_voice {

// The recogniser slot: empty until a load succeeds. Its lock is held for a whole decode.
using RecognizerSlot = Guarded<std::shared_ptr<SherpaRuntime>>;

// What a reload writes: the slot and the two flags the snapshot and the engine read.
struct ReloadTargets {
  std::shared_ptr<RecognizerSlot> slot;
  std::shared_ptr<std::atomic<bool>> loaded;     // set once a recogniser is in the slot
  std::shared_ptr<std::atomic<bool>> full_fp32;  // the loaded model's precision
};

// Where a reload finds its files and whether a model may be used. Called on the load thread.
struct RuntimeLocator {
  std::function<std::optional<SenseVoiceModelFiles>()> find_model;
  std::function<std::optional<std::filesystem::path>()> find_runtime;  // libsherpa-onnx-c-api.so
  // True when the model passed (or passes now) the child-process check; empty: always true.
  std::function<bool(const SenseVoiceModelFiles&, const std::filesystem::path&)> model_usable;
  RecognizerOptions options;  // language is overwritten by the reload's
};

// A new generation number, larger than every earlier one. Any thread.
uint64_t next_reload_generation();

// The load thread's work, run on the caller's thread: returns true when this reload put a
// recogniser in the slot (then `on_ready` has been called once, no lock held).
bool run_reload(const ReloadTargets& targets, const std::string& language, uint64_t generation,
                const RuntimeLocator& locator, const std::function<void()>& on_ready);

// Takes a generation now and runs run_reload on a new detached thread; returns at once.
void reload_sense_voice(ReloadTargets targets, std::string language, RuntimeLocator locator,
                        std::function<void()> on_ready);

// One decode under the slot's lock with the loaded recogniser: "" when the slot is empty.
// Blocking; run it on the blocking pool.
std::string decode_in_slot(RecognizerSlot& slot, std::span<const float> samples, uint32_t sample_rate);

}  // namespace vl::sense_voice
