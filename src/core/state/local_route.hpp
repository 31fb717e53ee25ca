// The dictation engine's local recogniser wired to the shared records: the decode job on the
// blocking pool, starting local live decoding (which ends any background task of the
// dictation), the move of a streaming dictation to local recognition, and the weak-network
// watchdog beside a streaming session. The engine's start and finish call these; start-up
// binds them into the dictation services.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine/local_decoding.hpp"
#include "audio/sense_voice/reload.hpp"
#include "core/state/app_state.hpp"
#include "core/state/dictation_services.hpp"

namespace vl::state {

// Where the engine's background work runs: tasks on the asynchronous runtime, decodes on the
// blocking pool.
struct EngineExecutors {
  boost::asio::any_io_executor tasks;
  boost::asio::any_io_executor blocking;
};

// The one local decode of live decoding and of the finish: raises quiet speech first when
// `whisper_gain` is on, then decodes under the recogniser slot's lock (so decodes never
// overlap and a reload waits for them). "" with no recogniser loaded. Blocking-pool thread.
std::string decode_local_blocking(sense_voice::RecognizerSlot& slot, std::vector<float> samples, uint32_t rate,
                                  bool whisper_gain);

// decode_local_blocking on the blocking pool, awaited; "" for a failed job.
engine::LocalDecoder make_local_decoder(const std::shared_ptr<EngineShared>& engine, EngineExecutors executors);

// Puts a fresh stop flag into the engine's task slot (ending the task whose flag it
// replaces) and spawns local live decoding. Returns at once; any thread.
void start_local_decoding(const std::shared_ptr<EngineShared>& engine, EngineExecutors executors);

// Moves a streaming dictation to the local recogniser and posts `notice` through the notice
// callback; nothing when the dictation no longer streams. Any thread; takes leaf locks only.
void switch_to_local_recognition(const std::shared_ptr<EngineShared>& engine, EngineExecutors executors,
                                 const std::string& notice);

// Puts a fresh stop flag into the task slot and spawns the weak-network watchdog of a
// streaming session. Returns at once.
void start_weak_network_watchdog(const std::shared_ptr<EngineShared>& engine, EngineExecutors executors);

// Fills the start's two engine tasks and the streaming session's failure switch of
// `services` with the three functions above on `executors`. Each reaches the engine through
// `state` only while the state lives; the tasks they spawn hold the engine's slots, never
// the state, and end with their dictation.
void bind_local_recognition(DictationServices& services, std::weak_ptr<AppState> state, EngineExecutors executors);

}  // namespace vl::state
