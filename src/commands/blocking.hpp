// Running one blocking call (a transfer, file work) on the blocking pool from a command's
// task, so the asynchronous runtime's threads never wait on the network or the disk.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>

namespace vl::commands {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> call_here(F call) {
  co_return call();
}

// Runs `call()` on `pool` and resumes the caller with its result. `call` must not throw.
// Keep the job in a named variable at the call site: g++ 12 destroys a lambda temporary
// inside a co_await expression twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor pool, F call) {
  co_return co_await boost::asio::co_spawn(pool, call_here(std::move(call)), boost::asio::use_awaitable);
}

}  // namespace vl::commands
