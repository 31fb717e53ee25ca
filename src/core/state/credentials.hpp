// The credential vault: every secret of the program (polishing keys, speech keys, the cloud
// token) lives in the system's credential store under "Vocalith/<key>", never in a file.
// Free functions over platform::CredentialStore; no state of their own, any thread. The
// state's store is a CredentialCache (credential_cache.hpp): its reads never wait for the
// keyring.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "common/settings_enums.hpp"
#include "platform/credential_store.hpp"

namespace vl::state {

inline constexpr std::string_view kCredentialUser = "VocalithUser";
inline constexpr std::string_view kVolcSpeechKey = "volc_speech_api_key";
inline constexpr std::string_view kOpenaiAsrKey = "openai_asr_api_key";
inline constexpr std::string_view kCloudJwtKey = "vocalith_cloud_jwt";

// The credential key of each polishing provider, in LLMProvider order.
inline constexpr std::array<std::string_view, 7> kProviderCredentialKeys{
    "deepseek_api_key", "ark_api_key", "dashscope_api_key", "openai_api_key",
    "gemini_api_key", "anthropic_api_key", "custom_api_key"};

// Every key the program stores: the provider table, the two speech keys and the cloud token.
inline constexpr std::array<std::string_view, 10> kAllCredentialKeys{
    "deepseek_api_key", "ark_api_key",       "dashscope_api_key",   "openai_api_key",     "gemini_api_key",
    "anthropic_api_key", "custom_api_key",   "volc_speech_api_key", "openai_asr_api_key", "vocalith_cloud_jwt"};

constexpr std::string_view provider_credential_key(LLMProvider provider) {
  return kProviderCredentialKeys[static_cast<std::size_t>(provider)];
}

// "Vocalith/" + key.
std::string credential_target(std::string_view key);

// The stored value, invalid UTF-8 replaced by U+FFFD, trimmed of Unicode white space; the
// empty text when nothing is stored or the store cannot be read. Never fails.
std::string read_credential(platform::CredentialStore& store, std::string_view key);

// Stores the trimmed value, or deletes the credential when it trims to nothing. A store
// that refuses is reported (the error text is for the user; the secret is not in it); the
// previous value then stays and nothing is written anywhere else.
std::expected<void, std::string> write_credential(platform::CredentialStore& store, std::string_view key,
                                                  std::string_view value);

// read_credential("volc_speech_api_key").
std::string read_volc_speech_key(platform::CredentialStore& store);

// True when the lower-cased URL contains Groq's domain name.
bool is_groq_url(std::string_view url);

// The key to send to an OpenAI-compatible recognition service: the override key when one is
// stored; else nothing for Groq (the OpenAI key is never offered there); else the OpenAI
// polishing key (possibly empty).
std::string resolve_openai_asr_key(platform::CredentialStore& store, std::string_view base_url);

// True when the lower-cased URL contains "localhost", "127.0.0.1" or "0.0.0.0" (substring
// test, no parsing): such an endpoint needs no key.
bool is_local_endpoint(std::string_view url);

}  // namespace vl::state
