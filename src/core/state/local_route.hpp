// The dictation engine's local recogniser wired to the shared records: the decode job on the
// blocking pool, starting local live decoding (which ends any background task of the
// dictation), the move of a streaming dictation to local recognition, and the weak-network
// watchdog beside a streaming session. The engine's start and finish call these.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "audio/engine/local_decoding.hpp"
#include "core/state/app_state.hpp"

namespace vl::state {

// Where the engine's background work runs: tasks on the asynchronous runtime, decodes on the
// blocking pool.
struct EngineExecutors {
  boost::asio::any_io_executor tasks;
  boost::asio::any_io_executor blocking;
};

// run_local_decode: decodes a copy of samples on the blocking pool while holding the
// recogniser slot's lock; "" with no recogniser loaded or a failed job.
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

}  // namespace vl::state
