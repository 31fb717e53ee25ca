// The program's asynchronous runtime: one io_context run by two threads for tasks written
// as coroutines, and one thread pool for blocking work (transfers, decoding, extraction,
// injection, accessibility reads). Built once at start-up, lives for the process.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <thread>
#include <vector>

namespace vl::lib {

class Runtime {
 public:
  explicit Runtime(int task_threads = 2, int blocking_threads = 4);
  // Stops both and joins their threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor tasks() { return io_.get_executor(); }
  boost::asio::any_io_executor blocking() { return pool_.get_executor(); }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::thread_pool pool_;
  std::vector<std::thread> threads_;
};

}  // namespace vl::lib
