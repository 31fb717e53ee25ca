#include "commands/preference_change.hpp"

#include <string>

#include "core/state/app_state.hpp"
#include "core/state/credentials.hpp"
#include "core/state/hotkey_config.hpp"
#include "core/state/persistence.hpp"
#include "core/state/recognition_settings.hpp"
#include "core/state/snapshot.hpp"

namespace vl::commands {

std::expected<void, std::string> apply_preference_change(const std::shared_ptr<state::AppState>& state,
                                                         const CommandHooks& hooks, const PreferenceChange& change) {
  bool old_launch_at_login = false;
  AsrProvider old_asr_provider{};
  LLMProvider old_selected_provider{};
  std::string old_speech_locale;
  {
    auto inner = state->inner.lock();
    old_launch_at_login = inner->preferences.launch_at_login;
    old_asr_provider = inner->preferences.asr_provider;
    old_selected_provider = inner->preferences.selected_provider;
    old_speech_locale = inner->preferences.speech_locale;
  }
  // Every comparison below reads this copy: another thread may change the live record
  // meanwhile, and its own call re-applies what it changed.
  state::LLMConfig updated;
  {
    auto inner = state->inner.lock();
    change(inner->preferences);
    updated = inner->preferences;
  }

  if (updated.launch_at_login != old_launch_at_login) {
    // The preference keeps the user's choice even when the entry cannot be written; the
    // banner says why the switch has no effect, instead of leaving the user to find out at
    // the next login.
    if (auto set = hooks.set_launch_at_login(updated.launch_at_login); !set)
      state->inner.lock()->status_banner = state::bounded_banner_text("⚠️ " + set.error());
  }
  // A failed save tells the user itself and is tried again by the next one and by the quit.
  auto saved = state::save_preferences(*state);
  state::refresh_recognition_settings(*state);
  state::apply_hotkey_config(*state);
  if (updated.speech_locale != old_speech_locale) hooks.reload_sense_voice(state);
  if (updated.asr_provider != old_asr_provider) hooks.prewarm_volc_connection(state);
  if (updated.selected_provider != old_selected_provider) {
    auto key = state->platform.credentials
                   ? state::read_credential(*state->platform.credentials,
                                            state::provider_credential_key(updated.selected_provider))
                   : std::string();
    hooks.prewarm_llm_connection(state, updated.base_url, key);
  }
  state::emit_state_changed(*state);
  return saved;
}

}  // namespace vl::commands
