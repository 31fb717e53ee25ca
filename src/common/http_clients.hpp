// The four long-lived HTTP clients the program shares, each with its own time-outs,
// idle-connection limit and proxy rule, built once at start-up.
#pragma once

#include <memory>

#include "common/http.hpp"

namespace vl {

// The language-model client pair: index 0 follows the system proxy settings, index 1 goes
// direct (mainland-China providers and loopback addresses).
struct LlmClients {
  std::shared_ptr<HttpClient> proxied;
  std::shared_ptr<HttpClient> direct;
  const std::shared_ptr<HttpClient>& pick(bool domestic) const { return domestic ? direct : proxied; }
};

// Direct, 3 s in all: opens a connection to the streaming service ahead of a dictation.
std::shared_ptr<HttpClient> build_prewarm_client();
// System proxy, 6 s connect, 16 s in all, at most 4 idle connections per host.
std::shared_ptr<HttpClient> build_transcription_client();
// Both language-model clients: 6 s connect, 12 s in all, at most 6 idle per host.
LlmClients build_llm_clients();

// Builds with `config`, else with the library's defaults; aborts the process only when
// not even that is possible (the program cannot work without HTTP).
std::shared_ptr<HttpClient> build_client_or_default(const HttpClientConfig& config);

}  // namespace vl
