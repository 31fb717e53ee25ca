#include "lib/update_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The schedule with short timings: first check after the first delay, every later one a
// period after the previous check ended; a failing check does not end the task.
TEST(UpdateTask, RunsOnScheduleAndSurvivesFailures) {
  boost::asio::io_context io;
  const auto start = Clock::now();
  std::vector<Clock::time_point> begun, ended;
  // The period is long beside what a busy machine may delay a timer by, so a late first check
  // cannot pass for one that waited a period more.
  const vl::lib::UpdateTaskTiming timing{.first_delay = 60ms, .period = 1000ms};
  auto check = [&]() -> boost::asio::awaitable<void> {
    begun.push_back(Clock::now());
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 30ms);
    co_await t.async_wait(boost::asio::use_awaitable);
    ended.push_back(Clock::now());
    if (begun.size() == 2) throw std::runtime_error("network down");
    if (begun.size() == 4) io.stop();
  };
  boost::asio::co_spawn(io, vl::lib::update_check_loop(check, timing), boost::asio::detached);
  io.run_for(30s);  // the fourth check stops it
  ASSERT_EQ(begun.size(), 4u);
  EXPECT_GE(begun[0] - start, timing.first_delay);
  EXPECT_LT(begun[0] - start, timing.first_delay + timing.period) << "the first check waits only the first delay";
  for (std::size_t i = 1; i < begun.size(); ++i)
    EXPECT_GE(begun[i] - ended[i - 1], timing.period) << "the period counts from the end of check " << i - 1;
}

}  // namespace
