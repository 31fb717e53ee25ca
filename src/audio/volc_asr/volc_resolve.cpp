#include "audio/volc_asr/volc_resolve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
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

// Shared by the waiting coroutine and the look-up thread. The thread only leaves its answer
// here: it touches no timer and no executor, so a late answer can never reach a connection,
// or a runtime, that is already gone.
struct ResolveAnswer {
  std::mutex mutex;
  std::optional<std::expected<VolcEndpoints, std::string>> answer;
};

// How often the waiting side looks for the answer; a look-up takes at least this long anyway.
constexpr std::chrono::milliseconds kAnswerPoll{2};

}  // namespace

asio::awaitable<std::optional<std::expected<VolcEndpoints, std::string>>> resolve_until(
    asio::any_io_executor executor, std::string host, std::string port, std::chrono::steady_clock::time_point deadline,
    VolcResolveFn resolve) {
  if (!resolve) resolve = resolve_blocking;
  auto shared = std::make_shared<ResolveAnswer>();
  try {
    std::thread([shared, resolve = std::move(resolve), host, port] {
      auto answer = resolve(host, port);
      std::lock_guard lock(shared->mutex);
      shared->answer = std::move(answer);
    }).detach();
  } catch (const std::system_error& e) {
    co_return std::expected<VolcEndpoints, std::string>(std::unexpected(std::string(e.what())));
  }
  asio::steady_timer timer(executor);
  while (true) {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->answer) co_return std::move(shared->answer);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::nullopt;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(kAnswerPoll, deadline - now));
    auto [ignored] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ignored;
  }
}

}  // namespace vl::volc
