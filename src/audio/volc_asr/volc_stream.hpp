// The streaming recogniser's shared context: one per process, built with the application
// state and reused by every session. The live record of the current session sits behind
// its own lock (a leaf: held only to copy or swap, never across a wait, a send or a call).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/http.hpp"

namespace vl::volc {

class VolcFrameSender;  // sending end of a session's outgoing frame channel (volc_channel.hpp)
class VolcFinalSender;  // sending end of a final-result one-shot (volc_channel.hpp)

// The live record of the current session; start_volc_stream resets every field.
struct VolcStreamState {
  std::shared_ptr<VolcFinalSender> final_sender;  // present while a finish waits
  std::vector<uint8_t> pending_pcm;                // 16-bit LE samples not yet in a chunk
  std::string latest_text;                         // latest non-empty transcript, trimmed
  uint64_t chunks_cut = 0;
  std::shared_ptr<VolcFrameSender> frame_sender;  // where this session's frames go
  bool active = false;                            // the audio feed is open
  bool final_received = false;
  // Why the session failed (its first report), for a finish that was waiting on it: the
  // engine's switch has ended with the recording by then, so the finish says it instead.
  std::string failure;
  // Which session the record belongs to: a task of an ended session compares its own
  // number under the lock before it writes, so it can never touch the next session.
  uint64_t generation = 0;
};

struct VolcLiveState {
  std::mutex mutex;
  VolcStreamState state;
};

struct VolcPrewarmSlot {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> at;  // last streaming pre-warm
};

struct VolcStreamContext {
  std::shared_ptr<VolcLiveState> live_state = std::make_shared<VolcLiveState>();
  // Non-error server messages of at least 8 bytes in the current session; 0 = no answer yet.
  std::shared_ptr<std::atomic<uint64_t>> server_frame_count =
      std::make_shared<std::atomic<uint64_t>>(0);
  // The current session has failed: no more audio is queued, finish returns no text.
  std::shared_ptr<std::atomic<bool>> stream_failed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<vl::HttpClient> prewarm_client;
  std::shared_ptr<VolcPrewarmSlot> last_prewarm = std::make_shared<VolcPrewarmSlot>();
};

// A context with the given pre-warm client (may be null in tests that do not pre-warm).
inline std::shared_ptr<VolcStreamContext> make_volc_stream_context(
    std::shared_ptr<vl::HttpClient> prewarm_client) {
  auto context = std::make_shared<VolcStreamContext>();
  context->prewarm_client = std::move(prewarm_client);
  return context;
}

}  // namespace vl::volc
