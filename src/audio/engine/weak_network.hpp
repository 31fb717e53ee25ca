// The weak-network fall-back of a streaming dictation: a watchdog beside the session hands
// the live text over as definite at a pause and, when 1.5 s of voice have been captured with
// no answer at all from the service, moves the dictation to the local recogniser; the same
// move serves a session that fails (also one whose connection drops) and a streaming route
// that cannot start. Written over RecordingState and small handles so tests drive it on a
// virtual clock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "audio/engine/local_decoding.hpp"
#include "audio/engine/recording_state.hpp"

namespace vl::engine {

inline constexpr std::chrono::milliseconds kWatchdogTick{110};
inline constexpr std::string_view kWeakNetworkNotice = "弱网超时，已自动无损切回本机满血模型";

struct LocalSwitchHandles {
  std::shared_ptr<RecordingSlot> recording;
  std::function<void()> stop_capture;          // the session's stop_capture: no more audio to it
  std::function<bool()> local_loaded;          // a recogniser is in the slot (under its lock)
  std::function<void()> start_local_decoding;  // replaces the stop flag and spawns the task
  std::function<void(const std::string&)> notice;  // the notice callback through its slot
  // Nothing can recognise the rest of this dictation: it ends now, with `reason`.
  std::function<void(const std::string& reason)> lost;
};

// Ends streaming and moves the dictation to the local recogniser: the whole dictation's kept
// audio becomes the take, the session is stopped, live local decoding starts (when a
// recogniser is loaded and still recording), and the notice is posted. With no recogniser
// loaded nothing takes over: the notice is the reason kept in the record for the finish, and
// `lost` ends the dictation. Does nothing when the dictation no longer streams (a second
// request, a finish or a cancel came first).
void switch_to_local_recognition(const LocalSwitchHandles& handles, const std::string& notice);

struct WatchdogHandles {
  std::shared_ptr<RecordingSlot> recording;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<uint64_t>> response_count;  // service responses this session
  std::function<bool()> local_loaded;
  std::function<void(const std::string& notice)> switch_to_local;
  LiveTextSink live_text;
  TickSource next_tick;  // every 110 ms, the first at once
};

// Runs until the stop flag, the end of recording or streaming, or its own switch.
boost::asio::awaitable<void> weak_network_watchdog_task(WatchdogHandles handles);

}  // namespace vl::engine
