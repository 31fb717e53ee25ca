// The periodic silent update check: 4 s after it starts, then again one period (4 hours)
// after each check has finished. Checks never overlap; a failed check waits for the next
// tick like any other. Runs on the asynchronous runtime for the life of the process.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace vl::lib {

struct UpdateTaskTiming {
  std::chrono::milliseconds first_delay{4000};
  std::chrono::milliseconds period{std::chrono::hours(4)};
};

// Runs `check` (the silent update check; its outcome is recorded by the check itself and
// dropped here) on that schedule, forever. `check` may throw: the task logs it and goes on.
boost::asio::awaitable<void> update_check_loop(std::function<boost::asio::awaitable<void>()> check,
                                               UpdateTaskTiming timing = {});

}  // namespace vl::lib
