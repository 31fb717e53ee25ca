#include "audio/volc_asr/volc_resolve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace vl::volc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::expected<VolcEndpoints, std::string> resolve_blocking(const std::string& host, const std::string& port) {
  asio::io_context context;
  tcp::resolver resolver(context);
  boost::system::error_code error;
  auto results = resolver.resolve(host, port, error);
  if (error) return std::unexpected(error.message());
  VolcEndpoints endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) return std::unexpected(std::string("no address for ") + host);
  return endpoints;
}

namespace {

// Shared by the waiting coroutine and the look-up thread. The thread only touches the
// timer (through a post to its executor) while the coroutine still waits on it, so a late
// answer never reaches an executor that may be gone.
struct ResolveWait {
  explicit ResolveWait(asio::any_io_executor ex, std::chrono::steady_clock::time_point deadline)
      : timer(ex, deadline) {}
  std::mutex mutex;
  bool waiting = true;
  std::optional<std::expected<VolcEndpoints, std::string>> answer;
  asio::steady_timer timer;
};

}  // namespace

asio::awaitable<std::optional<std::expected<VolcEndpoints, std::string>>> resolve_until(
    asio::any_io_executor executor, std::string host, std::string port, std::chrono::steady_clock::time_point deadline,
    VolcResolveFn resolve) {
  if (!resolve) resolve = resolve_blocking;
  auto wait = std::make_shared<ResolveWait>(executor, deadline);
  try {
    std::thread([wait, resolve = std::move(resolve), host, port, executor] {
      auto answer = resolve(host, port);
      std::lock_guard lock(wait->mutex);
      wait->answer = std::move(answer);
      if (wait->waiting) asio::post(executor, [wait] { wait->timer.cancel(); });
    }).detach();
  } catch (const std::system_error& e) {
    co_return std::expected<VolcEndpoints, std::string>(std::unexpected(std::string(e.what())));
  }
  co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(wait->mutex);
  wait->waiting = false;
  co_return std::move(wait->answer);  // nullopt when the deadline came first
}

}  // namespace vl::volc
