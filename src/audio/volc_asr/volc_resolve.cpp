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

// Shared by the waiting coroutine and the look-up thread. The thread owns neither the timer
// nor an executor: it reaches the timer through a weak reference, and only while the
// coroutine still waits (which keeps the timer alive), handing it to a handler on the timer's
// executor. So a late answer never touches a timer, or an io_context, that is already gone.
struct ResolveAnswer {
  std::mutex mutex;
  bool waiting = true;
  std::optional<std::expected<VolcEndpoints, std::string>> answer;
};

}  // namespace

asio::awaitable<std::optional<std::expected<VolcEndpoints, std::string>>> resolve_until(
    asio::any_io_executor executor, std::string host, std::string port, std::chrono::steady_clock::time_point deadline,
    VolcResolveFn resolve) {
  if (!resolve) resolve = resolve_blocking;
  auto shared = std::make_shared<ResolveAnswer>();
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
  try {
    std::thread([shared, weak_timer = std::weak_ptr<asio::steady_timer>(timer), resolve = std::move(resolve), host,
                 port] {
      auto answer = resolve(host, port);
      std::lock_guard lock(shared->mutex);
      shared->answer = std::move(answer);
      if (!shared->waiting) return;
      // The executor is taken from the live timer: holding one here could outlive its context.
      if (auto held = weak_timer.lock()) asio::post(held->get_executor(), [held] { held->cancel(); });
    }).detach();
  } catch (const std::system_error& e) {
    co_return std::expected<VolcEndpoints, std::string>(std::unexpected(std::string(e.what())));
  }
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(shared->mutex);
  shared->waiting = false;
  co_return std::move(shared->answer);  // nullopt when the deadline came first
}

}  // namespace vl::volc
