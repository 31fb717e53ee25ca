/*
 * Hands frames from racing producers to one receiving coroutine in ticket order, and one final
 * text to a waiter. reserve() draws a number, fill() puts the item in that number's slot, and
 * receive() takes slots from the front, stopping at one still waiting. The mutex guards the slots,
 * base_ and the two end flags, while the ticket counter is atomic. Changes that can let receive()
 * go on ring the doorbell after unlocking.
 */
#include "audio/volc_asr/volc_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vl::volc {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

VolcFrameTicket& VolcFrameTicket::operator=(VolcFrameTicket&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->fill(number_, std::nullopt);
    channel_ = std::move(other.channel_);
    number_ = other.number_;
    other.channel_.reset();
  }
  return *this;
}

VolcFrameTicket::~VolcFrameTicket() {
  // An unfilled place must not hold up the frames behind it.
  if (channel_) channel_->fill(number_, std::nullopt);
}

void VolcFrameTicket::fill(VolcOutgoing item) {
  if (!channel_) return;
  // Emptying channel_ first marks the ticket as used, so a second fill() or the destructor does
  // nothing more.
  auto channel = std::move(channel_);
  channel_.reset();
  channel->fill(number_, std::move(item));
}

VolcFrameSender::~VolcFrameSender() { channel_->senders_gone(); }

VolcFrameTicket VolcFrameSender::reserve() {
  return VolcFrameTicket(channel_, channel_->next_ticket_.fetch_add(1));
}

bool VolcFrameSender::receiver_gone() const { return channel_->receiver_closed(); }

VolcFrameChannel::VolcFrameChannel(asio::any_io_executor executor) : doorbell_(executor, 1) {}

std::pair<std::shared_ptr<VolcFrameSender>, std::shared_ptr<VolcFrameChannel>> VolcFrameChannel::create(
    asio::any_io_executor executor) {
  auto channel = std::make_shared<VolcFrameChannel>(std::move(executor));
  return {std::make_shared<VolcFrameSender>(channel), channel};
}

// The doorbell has room for one ring. A send on a full one fails, but the pending ring already
// makes receive() look at the slots again, so rings may merge.
void VolcFrameChannel::ring() { doorbell_.try_send(boost::system::error_code{}); }

void VolcFrameChannel::fill(uint64_t number, std::optional<VolcOutgoing> item) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_closed_ || number < base_) return;
    // With base_ 5, ticket 7 arriving first gets index 2; places 5 and 6 are added as waiting, and
    // receive() holds 7 back until both are filled or skipped.
    size_t index = static_cast<size_t>(number - base_);
    while (slots_.size() <= index) slots_.emplace_back(Slot::waiting, std::nullopt);
    slots_[index] = {item ? Slot::ready : Slot::skipped, std::move(item)};
  }
  ring();
}

void VolcFrameChannel::senders_gone() {
  {
    std::lock_guard lock(mutex_);
    senders_gone_ = true;
  }
  ring();
}

void VolcFrameChannel::close_receiver() {
  {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    slots_.clear();
  }
  ring();
}

bool VolcFrameChannel::receiver_closed() const {
  std::lock_guard lock(mutex_);
  return receiver_closed_;
}

asio::awaitable<std::optional<VolcOutgoing>> VolcFrameChannel::receive() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_closed_) co_return std::nullopt;
      while (!slots_.empty() && slots_.front().first != Slot::waiting) {
        auto [state, item] = std::move(slots_.front());
        slots_.pop_front();
        ++base_;
        if (state == Slot::ready) co_return std::move(item);
      }
      // A ticket reserved but not yet filled keeps next_ticket_ above base_, so the stream does
      // not end before that item arrives or is dropped.
      if (senders_gone_ && base_ == next_ticket_.load()) co_return std::nullopt;
    }
    // Awaited with the mutex released. A ring sent between the unlock and this wait stays
    // buffered, so it is not lost.
    co_await doorbell_.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

VolcFinalSender::~VolcFinalSender() {
  if (!answered_) channel_->close();
}

void VolcFinalSender::send(std::optional<std::string> text) {
  if (answered_) return;
  answered_ = true;
  // answered_ allows one send, which fits the channel's capacity of 1, so the text is kept even
  // when no one is waiting yet.
  channel_->try_send(boost::system::error_code{}, std::move(text));
}

VolcFinalOneShot make_final_one_shot(asio::any_io_executor executor) {
  auto channel = std::make_shared<VolcFinalSender::Channel>(std::move(executor), 1);
  return {std::make_shared<VolcFinalSender>(channel), channel};
}

asio::awaitable<VolcFinalWait> wait_final(std::shared_ptr<VolcFinalSender::Channel> receiver,
                                          std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // as_tuple returns errors as values, so a closed channel ends the race as index 0 with an error
  // instead of throwing; index 1 means the timer won.
  auto outcome = co_await (receiver->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return VolcFinalWait{VolcWaitOutcome::timed_out, std::nullopt};
  auto [error, text] = std::get<0>(std::move(outcome));
  if (error) co_return VolcFinalWait{VolcWaitOutcome::closed, std::nullopt};
  co_return VolcFinalWait{VolcWaitOutcome::value, std::move(text)};
}

}  // namespace vl::volc
