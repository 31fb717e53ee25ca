/*
 * Runs the microphone thread's loop over a counted wake channel. Senders raise a pending count
 * under the queue's mutex and the receiver takes the whole count at once, so a burst of wakes
 * leads to one opening attempt. Each side's destructor sets a flag that tells the other side it is
 * gone. The loop calls the stream hooks from its own thread and never while holding the queue's
 * mutex.
 */
#include "audio/engine/mic_thread.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "platform/thread_name.hpp"

namespace vl::engine {

struct MicWakeSender::Token {
  explicit Token(std::shared_ptr<MicWakeQueue> q) : queue(std::move(q)) {}
  // A copied token would mark the senders gone at its own end while other senders still use the
  // queue.
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  std::shared_ptr<MicWakeQueue> queue;
  ~Token() {
    {
      std::lock_guard lock(queue->mutex);
      queue->senders_gone = true;
    }
    // A receiver waiting without a timeout would otherwise sleep on for good, as no send can
    // follow.
    queue->ready.notify_all();
  }
};

MicWakeSender::MicWakeSender(std::shared_ptr<MicWakeQueue> queue)
    : queue_(queue), token_(queue ? std::make_shared<Token>(queue) : nullptr) {}

void MicWakeSender::send() const {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->receiver_gone) return;
    ++queue_->pending;
  }
  queue_->ready.notify_one();
}

MicWakeReceiver::~MicWakeReceiver() {
  // A moved-from receiver has given its queue away; marking the channel closed here would cut off
  // the receiver that now owns it.
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_gone = true;
  queue_->pending = 0;
}

std::uint64_t MicWakeReceiver::wait(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(queue_->mutex);
  // Testing the count, not just the signal, means a wake sent before the wait began is not missed.
  const auto woken = [this] { return queue_->pending > 0 || queue_->senders_gone; };
  if (timeout)
    queue_->ready.wait_for(lock, *timeout, woken);
  else
    queue_->ready.wait(lock, woken);
  return std::exchange(queue_->pending, 0);
}

bool MicWakeReceiver::disconnected() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->senders_gone;
}

MicWakeChannel make_mic_wake_channel() {
  auto queue = std::make_shared<MicWakeQueue>();
  return MicWakeChannel{MicWakeSender(queue), MicWakeReceiver(queue)};
}

void mic_capture_loop(MicWakeReceiver receiver, MicStreamHooks hooks, MicLoopTiming timing) {
  using Clock = std::chrono::steady_clock;
  bool open = false;
  Clock::time_point last_wake{};
  for (;;) {
    // Only an open stream has an idle rule to check; a closed one waits for the next wake.
    std::uint64_t wakes = receiver.wait(open ? std::optional(timing.poll) : std::nullopt);
    if (wakes == 0 && receiver.disconnected()) break;  // queued wakes are served first
    // Checked before the wakes are served, so a wake that finds a dead stream closes it and opens
    // a new one in the same pass.
    if (open && hooks.stream_lost && hooks.stream_lost()) {
      if (hooks.close_stream) hooks.close_stream();
      open = false;
    }
    if (wakes > 0) {
      last_wake = Clock::now();
      if (!open && hooks.open_stream) open = hooks.open_stream();
      // Must come before the idle check below, which could otherwise judge a freshly opened stream
      // by an old time of use. After a failed opening the loop sleeps until the next wake and
      // tries again then.
      if (hooks.mark_used) hooks.mark_used();
    }
    if (!open) continue;
    bool expired = false;
    if (hooks.idle_expired) {
      expired = hooks.idle_expired(timing.idle_close);
    } else {
      bool recording = hooks.is_recording && hooks.is_recording();
      // With the default timing and no further wake, looks come about every 2 s: the stream is
      // kept at 14 s and closed at about 16 s.
      expired = !recording && Clock::now() - last_wake >= timing.idle_close;
    }
    if (expired) {
      // A wake sent while this look was under way (after the wait had returned) is a use
      // like any other: the stream stays open for it instead of closing and opening again.
      if (receiver.wait(std::chrono::milliseconds(0)) > 0) {
        last_wake = Clock::now();
        if (hooks.mark_used) hooks.mark_used();
        continue;
      }
      if (hooks.close_stream) hooks.close_stream();
      open = false;
    }
  }
  if (open && hooks.close_stream) hooks.close_stream();
}

bool start_mic_thread(MicWakeReceiver receiver, std::function<void(MicWakeReceiver)> body) {
  try {
    std::thread thread([receiver = std::move(receiver), body = std::move(body)]() mutable {
      platform::set_current_thread_name(kMicThreadName);
      body(std::move(receiver));
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    // Covers only the creation of the thread; an exception that leaves `body` on the new thread
    // ends the program.
    return false;
  }
}

}  // namespace vl::engine
