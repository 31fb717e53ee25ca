/*
 * Builds a GET for the provider's model list and runs it as a posted job, so that the connection
 * it opens stays pooled. The same trimmed base decides the URL, the credential header and the
 * client.
 */
#include "core/polish/prewarm.hpp"

#include <memory>
#include <string>

#include "core/polish/chat_request.hpp"
#include "common/providers.hpp"
#include "common/text.hpp"

namespace vl::polish {

namespace {

std::string normalised_base(std::string_view base_url) {
  std::string base = trim(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

std::optional<HttpRequest> prewarm_request(std::string_view base_url, std::string_view api_key) {
  const std::string base = normalised_base(base_url);
  if (base.empty()) return std::nullopt;
  HttpRequest request{.method = "GET", .url = base + "/models", .timeout = kPrewarmTimeout};
  if (!check_request_url(request.url)) return std::nullopt;
  const std::string key = trim(api_key);
  // Without a key the request still goes out, since even a refusal opens the connection.
  if (!key.empty()) {
    if (is_anthropic_endpoint(base)) {
      request.headers = {{"x-api-key", key}, {"anthropic-version", std::string(kAnthropicVersion)}};
    } else {
      request.headers = {{"Authorization", "Bearer " + key}};
    }
  }
  // Only the connection is wanted, but curl closes a connection whose body is abandoned:
  // the (small) model list is drained and thrown away so the connection stays pooled.
  request.on_body = [drained = size_t{0}](std::string_view piece) mutable {
    drained += piece.size();
    // A body of exactly 262144 bytes is still drained; one byte more stops the transfer.
    return drained <= kPrewarmDrainLimit;
  };
  return request;
}

void prewarm_llm_connection(const LlmClients& clients, std::string_view base_url,
                            std::string_view api_key, const BlockingPost& post) {
  auto request = prewarm_request(base_url, api_key);
  if (!request || !post) return;
  std::shared_ptr<HttpClient> client = clients.pick(is_domestic_endpoint(normalised_base(base_url)));
  if (!client) return;
  // The job owns client and request, as it may run after the caller's string views are gone.
  post([client, request = std::move(*request)] { (void)client->perform(request); });
}

}  // namespace vl::polish
