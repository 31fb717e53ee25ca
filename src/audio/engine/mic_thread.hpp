// The microphone thread "vocalith-wasapi-mic" and the wake channel that drives it: every
// wake message asks the thread to open the capture stream (or keep it open) so audio is
// flowing before the user starts to speak. The loop body is a seam: the capture engine
// supplies the code that opens and closes the stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vl::engine {

inline constexpr const char* kMicThreadName = "vocalith-wasapi-mic";

// An unbounded channel of unit messages shared by one sender side and one receiver.
struct MicWakeQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::uint64_t pending = 0;
  bool receiver_gone = false;
  bool senders_gone = false;
};

// The sending end; cheap to copy. Sending to a channel whose receiver is gone does nothing.
// When the last copy is gone the channel is disconnected and the receiver learns it.
class MicWakeSender {
 public:
  explicit MicWakeSender(std::shared_ptr<MicWakeQueue> queue);
  // Queues one wake message; never blocks for long, never fails. Any thread.
  void send() const;

 private:
  struct Token;  // shared by every copy; its end disconnects the channel
  std::shared_ptr<MicWakeQueue> queue_;
  std::shared_ptr<Token> token_;
};

// The receiving end, owned by the microphone thread; marks the channel closed when dropped.
class MicWakeReceiver {
 public:
  explicit MicWakeReceiver(std::shared_ptr<MicWakeQueue> queue) : queue_(std::move(queue)) {}
  MicWakeReceiver(MicWakeReceiver&&) = default;
  MicWakeReceiver& operator=(MicWakeReceiver&&) = default;
  ~MicWakeReceiver();
  // Waits up to `timeout` (none: as long as it takes) for messages; returns how many were
  // taken (0 on time-out or when every sender is gone).
  std::uint64_t wait(std::optional<std::chrono::milliseconds> timeout);
  // Every sender is gone: no message can come any more.
  bool disconnected() const;

 private:
  std::shared_ptr<MicWakeQueue> queue_;
};

struct MicWakeChannel {
  MicWakeSender sender;
  MicWakeReceiver receiver;
};
MicWakeChannel make_mic_wake_channel();

// Opening and closing of the capture stream, provided by the capture engine. Empty hooks
// make the loop a pure waiter (no audio), which is what the program does until capture
// exists. Both run on the microphone thread.
struct MicStreamHooks {
  std::function<bool()> open_stream;   // true when a stream is now open
  std::function<void()> close_stream;  // closes an open stream
  std::function<bool()> is_recording;  // a dictation records: the stream must stay open
  // Records a wake in the capture record (last_mic_use_at := now). Empty: the loop keeps
  // the time of the last wake itself.
  std::function<void()> mark_used;
  // Whether the stream may close now: no dictation records and `idle_close` has passed
  // since the last use (start, cancel and finish count as uses too). Empty: is_recording
  // and the loop's own wake time decide.
  std::function<bool(std::chrono::milliseconds idle_close)> idle_expired;
  // The open stream has ended on the backend's side: it is closed at the loop's next look
  // and the next wake opens a new one. Empty: a stream never ends by itself.
  std::function<bool()> stream_lost;
};

struct MicLoopTiming {
  std::chrono::milliseconds poll{2000};         // while open, looks again this often without a message
  std::chrono::milliseconds idle_close{15000};  // closes after this long without a wake
};

// The thread body: waits for wake messages, opens the stream on a wake, and closes it after
// `idle_close` without a wake while no dictation records. While no stream is open it sleeps
// until the next message, so an idle program costs nothing here. Returns (closing an open
// stream) when every sender is gone.
void mic_capture_loop(MicWakeReceiver receiver, MicStreamHooks hooks, MicLoopTiming timing);

// Starts the named, detached thread running `body` with `receiver`. False when the thread
// cannot be started (the receiver is then dropped and wakes have no effect).
bool start_mic_thread(MicWakeReceiver receiver, std::function<void(MicWakeReceiver)> body);

}  // namespace vl::engine
