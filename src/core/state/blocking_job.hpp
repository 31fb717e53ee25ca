// Runs one blocking call on the blocking pool and resumes the awaiting task with its result,
// so desktop, file and decoding work never occupies the runtime's threads. With no pool (a
// unit test) the call runs on the system executor's threads.
//
// GCC 12 destroys some temporaries of a co_await expression twice (a lambda with captures
// among them): callers name the job first and pass it by reference; it is copied into a
// shared_ptr that the spawned task owns.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace vl::state {

namespace detail {
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> call_blocking_job(std::shared_ptr<F> job) {
  co_return (*job)();
}
}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor pool, const F& f) {
  if (!pool) pool = boost::asio::system_executor();
  auto job = std::make_shared<F>(f);
  return boost::asio::co_spawn(pool, detail::call_blocking_job<F>(std::move(job)), boost::asio::use_awaitable);
}

}  // namespace vl::state
