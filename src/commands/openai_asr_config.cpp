/*
 * Turns the recognition card's raw texts into a stored endpoint, model and key. The key goes to
 * the credential store first and the preferences follow through the shared change sequence; the
 * two results are kept apart, and the closing banner is chosen only once both are known.
 */
#include "commands/openai_asr_config.hpp"

#include "audio/openai_asr/probe.hpp"
#include "audio/openai_asr/transcribe.hpp"
#include "commands/preference_change.hpp"
#include "commands/provider_vault.hpp"
#include "core/state/app_state.hpp"
#include "core/state/credentials.hpp"
#include "core/state/recognition_settings.hpp"
#include "core/state/text.hpp"

namespace vl::commands {

namespace {
constexpr std::string_view kGroqDefaultModel = "whisper-large-v3-turbo";
}

OpenaiAsrTarget openai_asr_target(std::string_view base_url, std::string_view model) {
  OpenaiAsrTarget target{std::string(state::trim_unicode(base_url)), std::string(state::trim_unicode(model))};
  // The default endpoint goes in before the Groq test because that test reads it, and the model's
  // default in turn depends on the test's answer.
  if (target.base_url.empty()) target.base_url = openai_asr::kDefaultBaseUrl;
  target.groq = state::is_groq_url(target.base_url);
  if (target.model.empty()) target.model = target.groq ? kGroqDefaultModel : openai_asr::kDefaultModel;
  return target;
}

std::expected<void, std::string> apply_openai_asr_config(const std::shared_ptr<state::AppState>& state,
                                                         const CommandHooks& hooks, std::string_view base_url,
                                                         std::string_view model, std::string_view api_key,
                                                         BlankKey blank) {
  auto target = openai_asr_target(base_url, model);
  const bool key_typed = !state::trim_unicode(api_key).empty();
  // Stays a success when no write is attempted, so a blank key with BlankKey::keeps goes on to the
  // saved banner.
  std::expected<void, std::string> written;
  if (key_typed || blank == BlankKey::clears) {
    written = vault_write(*state, state::kOpenaiAsrKey, api_key, "apply_openai_asr_config");
  }
  auto saved = apply_preference_change(state, hooks, [&target](state::LLMConfig& preferences) {
    preferences.openai_asr_base_url = target.base_url;
    preferences.openai_asr_model = target.model;
  });
  // Checked before the preference save's result, so when both fail the key's error is the banner
  // set last and the one returned.
  if (!written) {
    state::set_status_banner(*state, written.error());
    return written;
  }
  if (!saved) return {};  // config.json's own banner tells that the endpoint is not saved
  const bool cleared = !key_typed && blank == BlankKey::clears && !state::is_local_endpoint(target.base_url);
  state::set_status_banner(*state, cleared ? openai_asr::openai_config_key_cleared_text(target.groq, target.model)
                                           : openai_asr::openai_config_saved_text(target.groq, target.model));
  return {};
}

}  // namespace vl::commands
