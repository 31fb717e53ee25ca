/*
 * Builds the clients by passing each purpose's settings to one shared builder, which never returns
 * null: it falls back to default settings, and ends the process if even those fail.
 */
#include "common/http_clients.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>

namespace vl {
using namespace std::chrono_literals;

std::shared_ptr<HttpClient> build_client_or_default(const HttpClientConfig& config) {
  if (auto client = HttpClient::build(config)) return client;
  // The fallback keeps none of the caller's settings: time-outs and idle limits are unset and the
  // proxy mode is system.
  if (auto client = HttpClient::build(HttpClientConfig{})) return client;
  spdlog::critical("build_client_or_default: the HTTP library cannot start");
  std::abort();
}

std::shared_ptr<HttpClient> build_prewarm_client() {
  return build_client_or_default({.total_timeout = 3000ms, .proxy = ProxyMode::direct});
}

std::shared_ptr<HttpClient> build_transcription_client() {
  return build_client_or_default({.connect_timeout = 6000ms,
                                  .total_timeout = 16000ms,
                                  .max_idle_per_host = 4,
                                  .proxy = ProxyMode::system});
}

LlmClients build_llm_clients() {
  HttpClientConfig config{
      .connect_timeout = 6000ms, .total_timeout = 12000ms, .max_idle_per_host = 6, .max_idle_age = 90s};
  LlmClients clients;
  // One config serves both builds, so the proxy mode is set before each.
  config.proxy = ProxyMode::system;
  clients.proxied = build_client_or_default(config);
  config.proxy = ProxyMode::direct;
  clients.direct = build_client_or_default(config);
  return clients;
}

}  // namespace vl
