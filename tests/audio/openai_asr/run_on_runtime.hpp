// Runs a task to its end on an io_context kept alive by its own thread, as the program's
// runtime would (a bare io.run() returns while the task waits on the blocking pool).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

namespace vl::test {

template <class T>
T run_on_runtime(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  T result = future.get();
  work.reset();
  runner.join();
  return result;
}

}  // namespace vl::test
