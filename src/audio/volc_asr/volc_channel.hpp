// The two channels of a streaming session. The outgoing frame channel is unbounded and
// ordered by ticket: a producer takes its ticket under the live record's lock when it
// cuts a chunk and fills it after compressing outside the lock, so frames leave in the
// order they were cut even when the capture thread and the starting thread race.
// The final-result one-shot carries one optional text from the reader to a waiting finish.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace vl::volc {

struct VolcFrame {
  std::string bytes;  // one complete client frame, sent as one binary message
};
struct VolcClose {};
using VolcOutgoing = std::variant<VolcFrame, VolcClose>;

class VolcFrameChannel;

// A reserved place in the channel; filling it (or dropping the ticket) releases it.
class VolcFrameTicket {
 public:
  VolcFrameTicket() = default;
  VolcFrameTicket(std::shared_ptr<VolcFrameChannel> channel, uint64_t number)
      : channel_(std::move(channel)), number_(number) {}
  VolcFrameTicket(VolcFrameTicket&& other) noexcept { *this = std::move(other); }
  VolcFrameTicket& operator=(VolcFrameTicket&& other) noexcept;
  ~VolcFrameTicket();
  // Places the item; a channel whose receiver is gone drops it silently.
  void fill(VolcOutgoing item);

 private:
  std::shared_ptr<VolcFrameChannel> channel_;
  uint64_t number_ = 0;
};

// The sending end. Shared by shared_ptr copies; when the last copy goes, the channel
// closes for new items (items already reserved still arrive).
class VolcFrameSender {
 public:
  explicit VolcFrameSender(std::shared_ptr<VolcFrameChannel> channel) : channel_(std::move(channel)) {}
  ~VolcFrameSender();
  VolcFrameSender(const VolcFrameSender&) = delete;
  VolcFrameSender& operator=(const VolcFrameSender&) = delete;
  // Takes the next place in line; lock-free, so it may be called under the live lock.
  VolcFrameTicket reserve();
  // reserve() and fill() at once.
  void post(VolcOutgoing item) { reserve().fill(std::move(item)); }
  bool receiver_gone() const;

 private:
  std::shared_ptr<VolcFrameChannel> channel_;
};

class VolcFrameChannel : public std::enable_shared_from_this<VolcFrameChannel> {
 public:
  explicit VolcFrameChannel(boost::asio::any_io_executor executor);
  // A new channel and its sending end.
  static std::pair<std::shared_ptr<VolcFrameSender>, std::shared_ptr<VolcFrameChannel>> create(
      boost::asio::any_io_executor executor);

  // The next item in ticket order; nullopt when every sender is gone and nothing is left,
  // or after close_receiver(). Only the one receiving task calls it.
  boost::asio::awaitable<std::optional<VolcOutgoing>> receive();
  // The receiver is gone: later items are dropped, a waiting receive() ends. Any thread.
  void close_receiver();
  bool receiver_closed() const;

 private:
  friend class VolcFrameTicket;
  friend class VolcFrameSender;
  enum class Slot { waiting, skipped, ready };
  void fill(uint64_t number, std::optional<VolcOutgoing> item);
  void senders_gone();
  void ring();

  using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Doorbell doorbell_;
  std::atomic<uint64_t> next_ticket_{0};
  mutable std::mutex mutex_;
  std::deque<std::pair<Slot, std::optional<VolcOutgoing>>> slots_;  // from ticket base_
  uint64_t base_ = 0;
  bool senders_gone_ = false;
  bool receiver_closed_ = false;
};

// Sending end of a final-result one-shot: answers at most once; dropped unanswered, the
// receiver sees the channel closed.
class VolcFinalSender {
 public:
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<std::string>)>;
  explicit VolcFinalSender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  ~VolcFinalSender();
  VolcFinalSender(const VolcFinalSender&) = delete;
  VolcFinalSender& operator=(const VolcFinalSender&) = delete;
  void send(std::optional<std::string> text);

 private:
  std::shared_ptr<Channel> channel_;
  bool answered_ = false;
};

struct VolcFinalOneShot {
  std::shared_ptr<VolcFinalSender> sender;
  std::shared_ptr<VolcFinalSender::Channel> receiver;
};
VolcFinalOneShot make_final_one_shot(boost::asio::any_io_executor executor);

enum class VolcWaitOutcome { value, closed, timed_out };
struct VolcFinalWait {
  VolcWaitOutcome outcome = VolcWaitOutcome::closed;
  std::optional<std::string> text;
};
// Waits for the one-shot's answer for at most `limit`.
boost::asio::awaitable<VolcFinalWait> wait_final(std::shared_ptr<VolcFinalSender::Channel> receiver,
                                                 std::chrono::milliseconds limit);

}  // namespace vl::volc
