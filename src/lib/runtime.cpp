#include "lib/runtime.hpp"

#include <spdlog/spdlog.h>

#include "platform/thread_name.hpp"

namespace vl::lib {

Runtime::Runtime(int task_threads, int blocking_threads)
    : work_(boost::asio::make_work_guard(io_)), pool_(static_cast<std::size_t>(blocking_threads)) {
  for (int i = 0; i < task_threads; ++i) {
    threads_.emplace_back([this] {
      platform::set_current_thread_name("vocalith-rt");
      // A task's exception is handled by its own completion handler; anything reaching
      // here is logged so the runtime keeps serving the others.
      while (true) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          spdlog::error("runtime: unhandled exception: {}", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  pool_.stop();
  pool_.join();
}

}  // namespace vl::lib
