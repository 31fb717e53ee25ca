// Opening the connection to the language-model provider ahead of a chat request, so that
// TCP and TLS are done and pooled when the request follows. Fire and forget.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "common/http.hpp"
#include "common/http_clients.hpp"

namespace vl::polish {

inline constexpr std::chrono::milliseconds kPrewarmTimeout{3000};
// A model list longer than this is not worth draining for the sake of one connection.
inline constexpr size_t kPrewarmDrainLimit = 256u << 10;

// Runs a job on the blocking pool (the caller's runtime); must not run it inline on an
// event-loop thread.
using BlockingPost = std::function<void(std::function<void()>)>;

// The GET of "{base}/models" with the credential of the base's dialect and a 3 s time-out;
// nullopt when the base is empty after trimming white space and trailing slashes, or is not
// an http(s) URL with a host.
std::optional<HttpRequest> prewarm_request(std::string_view base_url, std::string_view api_key);

// Picks the client for the base (is_domestic_endpoint) and posts one pre-warm GET to
// `post`; returns at once. The answer is drained and dropped; every failure is dropped.
void prewarm_llm_connection(const LlmClients& clients, std::string_view base_url,
                            std::string_view api_key, const BlockingPost& post);

}  // namespace vl::polish
