/*
 * Maps credential keys to store targets, reads and writes the values there, and picks the key for
 * a recognition endpoint. Reads and writes build the target the same way and both trim, so blank
 * text counts as no credential on either side. The URL tests search the lower-cased text for a
 * substring.
 */
#include "core/state/credentials.hpp"

#include "common/json.hpp"
#include "core/state/text.hpp"

namespace vl::state {

std::string credential_target(std::string_view key) { return "Vocalith/" + std::string(key); }

std::string read_credential(platform::CredentialStore& store, std::string_view key) {
  auto value = store.read(credential_target(key));
  if (!value || value->empty()) return {};
  // The string is built within this statement because the trimmed text may point into the
  // temporary from sanitize_utf8.
  return std::string(trim_unicode(sanitize_utf8(*value)));
}

std::expected<void, std::string> write_credential(platform::CredentialStore& store, std::string_view key,
                                                  std::string_view value) {
  std::string_view trimmed = trim_unicode(value);
  if (trimmed.empty()) return store.erase(credential_target(key));
  return store.write(credential_target(key), kCredentialUser, trimmed);
}

std::string read_volc_speech_key(platform::CredentialStore& store) { return read_credential(store, kVolcSpeechKey); }

bool is_groq_url(std::string_view url) { return ascii_lower(url).find("groq.com") != std::string::npos; }

std::string resolve_openai_asr_key(platform::CredentialStore& store, std::string_view base_url) {
  // Read before the URL is looked at, so a stored override wins for Groq too.
  std::string override_key = read_credential(store, kOpenaiAsrKey);
  if (!override_key.empty()) return override_key;
  if (is_groq_url(base_url)) return {};
  return read_credential(store, provider_credential_key(LLMProvider::openai));
}

bool is_local_endpoint(std::string_view url) {
  std::string lower = ascii_lower(url);
  for (std::string_view host : {"localhost", "127.0.0.1", "0.0.0.0"})
    if (lower.find(host) != std::string::npos) return true;
  return false;
}

}  // namespace vl::state
