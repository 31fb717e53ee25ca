// The language-model providers the user can pick, with their labels, vault keys and default
// endpoints, and the substring tests on a base URL that choose the dialect, the proxy rule
// and whether a key is needed. Pure and thread-safe. The polishing code owns the table; it
// sits in the ground library because the upload recogniser applies the same rule for a
// key-less server on this machine.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/settings_enums.hpp"

namespace vl::polish {

struct ProviderInfo {
  std::string_view label;           // shown to the user
  std::string_view credential_key;  // the key's name in the credential vault
  std::string_view default_base_url;
  std::string_view default_model;
};

// The row of the provider table; every enumerator has one.
const ProviderInfo& provider_info(LLMProvider provider);

// True when the base URL (lower-cased, untrimmed) belongs to a mainland-China provider or
// the local machine: such requests go out without a proxy.
bool is_domestic_endpoint(std::string_view base_url);
// True when the base URL (lower-cased) names a server on this machine, which needs no key.
bool is_local_endpoint(std::string_view base_url);
// True when the base URL addresses Anthropic's Messages API.
bool is_anthropic_endpoint(std::string_view base_url);

// Succeeds for an absolute http or https URL with a host; otherwise the reason, so that a
// mistyped base URL never becomes a request to somewhere unexpected.
std::expected<void, std::string> check_request_url(std::string_view url);

// Lower-case host fragments the rules above and the request bodies test for.
inline constexpr std::string_view kArkApiDomain = "volces.com";
inline constexpr std::string_view kGeminiApiHost = "generativelanguage.googleapis.com";
inline constexpr std::string_view kAnthropicApiDomain = "anthropic.com";

}  // namespace vl::polish
