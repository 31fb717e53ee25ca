// Name resolution that a deadline can cut short. The library's asynchronous resolver runs
// getaddrinfo on a hidden thread and ignores cancellation, so a dead DNS server held a
// connection attempt (and with it the move to local recognition) for the 10-20 s getaddrinfo
// takes to give up. Here the look-up runs on a detached thread of its own and the caller
// stops waiting at its deadline; a late answer is simply dropped.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vl::volc {

using VolcEndpoints = std::vector<boost::asio::ip::tcp::endpoint>;
// A blocking look-up of host and port: the addresses, or the user's text of the failure.
using VolcResolveFn = std::function<std::expected<VolcEndpoints, std::string>(const std::string& host,
                                                                              const std::string& port)>;

// The system resolver (getaddrinfo), blocking. The resolver's own words go to the log.
std::expected<VolcEndpoints, std::string> resolve_blocking(const std::string& host, const std::string& port);

// The user's words (Chinese) for a failed look-up or socket operation: host not found,
// connection refused, timed out, network unreachable, connection reset or closed by the
// peer; anything else is a general network failure. Pure; any thread.
std::string socket_error_text(const boost::system::error_code& error);

// Runs `resolve` (the system resolver when empty) on a detached thread and completes on
// `executor` with its answer, or with nullopt once `deadline` has passed without one.
boost::asio::awaitable<std::optional<std::expected<VolcEndpoints, std::string>>> resolve_until(
    boost::asio::any_io_executor executor, std::string host, std::string port,
    std::chrono::steady_clock::time_point deadline, VolcResolveFn resolve = {});

}  // namespace vl::volc
