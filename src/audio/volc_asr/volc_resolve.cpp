/*
 * Finds server addresses within a deadline and words network errors for the user. resolve_until
 * hands the blocking look-up to a detached thread and polls a shared slot from the coroutine, so
 * the two sides meet only under that slot's mutex. In its result, an empty optional means the
 * deadline passed, while an unexpected value inside means the look-up itself failed.
 */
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
  // Never run: the synchronous resolve needs a context only to construct the resolver.
  asio::io_context context;
  tcp::resolver resolver(context);
  boost::system::error_code error;
  auto results = resolver.resolve(host, port, error);
  if (error) {
    spdlog::info("resolve_blocking: {}: {}", host, error.message());
    return std::unexpected(socket_error_text(error));
  }
  VolcEndpoints endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  // Success therefore always means at least one address.
  if (endpoints.empty()) return std::unexpected(socket_error_text(asio::error::host_not_found));
  return endpoints;
}

std::string socket_error_text(const boost::system::error_code& error) {
  namespace e = asio::error;
  if (error == e::host_not_found || error == e::host_not_found_try_again || error == e::no_data ||
      error == e::no_recovery || error == e::service_not_found)
    return "找不到服务器（域名无法解析），请检查网络连接";
  if (error == e::connection_refused) return "服务器拒绝连接";
  if (error == e::timed_out) return "连接服务器超时";
  if (error == e::network_unreachable || error == e::network_down) return "网络不可达，请检查网络连接";
  if (error == e::host_unreachable) return "无法到达服务器（主机不可达）";
  if (error == e::connection_reset || error == e::broken_pipe) return "连接被服务器重置";
  if (error == e::connection_aborted) return "连接被中止";
  if (error == e::eof) return "服务器断开了连接";
  return "网络连接异常";
}

namespace {

// Shared by the waiting coroutine and the look-up thread. The thread only leaves its answer
// here: it touches no timer and no executor, so a late answer can never reach a connection,
// or a runtime, that is already gone.
struct ResolveAnswer {
  std::mutex mutex;
  // Empty until the look-up has finished, whether it succeeded or failed.
  std::optional<std::expected<VolcEndpoints, std::string>> answer;
};

// How often the waiting side looks for the answer; a look-up takes at least this long anyway.
constexpr std::chrono::milliseconds kAnswerPoll{2};

}  // namespace

asio::awaitable<std::optional<std::expected<VolcEndpoints, std::string>>> resolve_until(
    asio::any_io_executor executor, std::string host, std::string port, std::chrono::steady_clock::time_point deadline,
    VolcResolveFn resolve) {
  if (!resolve) resolve = resolve_blocking;
  // Shared ownership lets the thread write its answer even after the coroutine has given up;
  // whichever side ends last frees it.
  auto shared = std::make_shared<ResolveAnswer>();
  try {
    std::thread([shared, resolve = std::move(resolve), host, port] {
      // Runs before the lock is taken; otherwise the polling side would block for the whole
      // look-up and miss its deadline.
      auto answer = resolve(host, port);
      std::lock_guard lock(shared->mutex);
      shared->answer = std::move(answer);
    }).detach();
  } catch (const std::system_error& e) {
    // The std::thread constructor throws when no thread can be started. This is returned as a
    // failed look-up, so the caller need not wait for the deadline.
    spdlog::warn("resolve_until: no thread for the look-up: {}", e.what());
    co_return std::expected<VolcEndpoints, std::string>(std::unexpected(std::string("系统资源不足，无法解析服务器地址")));
  }
  asio::steady_timer timer(executor);
  while (true) {
    {
      // The inner scope frees the mutex before the co_await below; held across it, the lock would
      // keep the look-up thread from storing its answer.
      std::lock_guard lock(shared->mutex);
      // Checked before the deadline, so an answer already present is used even if time has just
      // run out.
      if (shared->answer) co_return std::move(shared->answer);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::nullopt;
    // Never sleeps past the deadline: with 0.5 ms left it waits 0.5 ms, not 2.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(kAnswerPoll, deadline - now));
    // as_tuple returns the timer's error as a value where plain use_awaitable would throw it.
    auto [ignored] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ignored;
  }
}

}  // namespace vl::volc
