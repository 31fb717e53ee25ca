// A streaming recognition session: one per dictation on a streaming route. start opens
// the audio feed and spawns the session task (connect, then read and classify the
// service's frames) which spawns the sender task (write queued frames in order); partial
// results go to the engine through VolcEngineHooks, the final text to finish_volc_stream,
// and the first failure of a session to the engine's switch to local recognition.
#pragma once

#include "audio/volc_asr/volc_resolve.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "audio/volc_asr/volc_endpoints.hpp"
#include "audio/volc_asr/volc_stream.hpp"

namespace vl::volc {

inline constexpr const char* kVolcResourceId = "volc.seedasr.sauc.duration";
inline constexpr std::chrono::milliseconds kVolcFinishWait{1200};

// What the session needs of the engine, filled by the engine (it sits above this library).
// Each is called with no lock of this library held. Without record_partial nothing is
// published; an empty live_text or switch_to_local_recognition is skipped.
struct VolcEngineHooks {
  // On the capture record, under its lock: true when the text should reach the live-text
  // callback (vl::record_streamed_partial does exactly this).
  std::function<bool(const std::string& text, bool definite)> record_partial;
  // The live-text callback slot: called under the slot's lock by the engine's wrapper.
  std::function<void(const std::string& text, bool definite)> live_text;
  // The engine's switch_to_local_recognition with the failure message.
  std::function<void(const std::string& message)> switch_to_local_recognition;
};

struct VolcSessionOptions {
  VolcHosts hosts;                              // the default endpoint when none is given
  std::chrono::milliseconds connect_timeout{4000};  // TCP + TLS + upgrade
  std::chrono::milliseconds close_wait{3000};   // a sent Close waits this long for its answer
  std::chrono::milliseconds idle_limit{6000};   // a service silent this long (pings unanswered) is gone
  std::string ca_file;                          // the only trusted roots for wss; empty: the system's
  VolcResolveFn resolve;  // the name look-up, bounded by connect_timeout; empty: the system's
};

struct VolcStreamRequest {
  std::string endpoint_url;  // blank: the service's direct endpoint
  std::string credential;    // Doubao key, or the cloud token when via_cloud_proxy
  bool via_cloud_proxy = false;
  std::vector<std::string> hot_words;
  std::vector<std::string> dialog_texts;
  // 16 kHz PCM of the speech just before the trigger: it goes out right after the request
  // frame, ahead of every live buffer (it is cut in the same step that opens the feed).
  std::vector<int16_t> lead_in;
  // When set, gives the lead-in instead, called under the feed's lock as it opens: from
  // then on the audio callback queues its buffers behind it.
  std::function<std::vector<int16_t>()> take_lead_in;
};

// Starts a session on `executor` (the asynchronous runtime) and returns before any
// connection exists; every failure surfaces later through the hooks. Any thread.
void start_volc_stream(boost::asio::any_io_executor executor, const std::shared_ptr<VolcStreamContext>& context,
                       VolcStreamRequest request, VolcEngineHooks hooks, VolcSessionOptions options = {});

// What a session gave at its end: the final text, or the latest partial one when the final
// result never came (`complete` false); no text when the session failed or nothing was
// recognised.
struct VolcFinal {
  std::optional<std::string> text;
  bool complete = false;  // the service sent its final result
  std::string failure;    // why the session failed, when it did (before or during the wait)
};

// Ends the audio and waits at most `wait_limit` for the final text. Closes the feed. A task
// on the runtime.
boost::asio::awaitable<VolcFinal> finish_volc_stream(std::shared_ptr<VolcStreamContext> context,
                                                     std::chrono::milliseconds wait_limit);

// Closes the live record's feed: pending audio dropped, a waiting finish answered with no
// text, Close posted to the sender task. Never fails; does not stop recording. Any thread.
void stop_capture(VolcLiveState& live);

// Partial result to the engine: through record_partial, then live_text when it says so.
void publish_volc_partial(const VolcEngineHooks& hooks, const std::string& text, bool definite);

// A final result without text from session `generation`: marks it and answers a waiting
// finish with the latest text. Ignored when the record has moved on to another session.
void deliver_volc_final(VolcLiveState& live, uint64_t generation);

// The first failure of session `generation` reaches the engine; later ones, and any from
// a session that has ended, are dropped.
void handle_volc_stream_failure(VolcLiveState& live, std::atomic<bool>& stream_failed, const VolcEngineHooks& hooks,
                                uint64_t generation, const std::string& message);

// True when a header value holds a control character other than tab (0x00-0x08,
// 0x0A-0x1F) or 0x7F and must never be sent.
bool is_unsafe_header_value(std::string_view value);

}  // namespace vl::volc
