/*
 * A single coroutine alternates between one timer and the awaited check, so two checks cannot run
 * at once.
 */
#include "lib/update_task.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

namespace vl::lib {
namespace asio = boost::asio;

namespace {

// The reference stays valid across suspensions because the loop's frame owns the function and
// awaits each call.
asio::awaitable<void> run_check(const std::function<asio::awaitable<void>()>& check) {
  try {
    co_await check();
  } catch (const std::exception& e) {
    spdlog::warn("update check: {}", e.what());
  }
}

}  // namespace

asio::awaitable<void> update_check_loop(std::function<asio::awaitable<void>()> check, UpdateTaskTiming timing) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timing.first_delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_await run_check(check);
  while (true) {
    // With the defaults, a check running from 4 s to 14 s puts the next at 4 h 14 s.
    timer.expires_after(timing.period);
    co_await timer.async_wait(asio::use_awaitable);
    co_await run_check(check);
  }
}

}  // namespace vl::lib
