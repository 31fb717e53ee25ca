// The one sequence that ends every change of the preferences made by a command, a provider
// activation, the saving of the recognition endpoint or a completed shortcut capture: store,
// save config.json, rebuild the recognition settings and the hook's trigger, re-apply the
// outside effects whose inputs changed, then push one snapshot to the pages.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "core/state/preferences.hpp"

namespace vl::commands {

// The assignment a caller makes: replace the whole record or set one field. Runs under the
// state lock, so it must not lock, emit or call out.
using PreferenceChange = std::function<void(state::LLMConfig& preferences)>;

// Applies `change`, then: launch at login when it changed (a failure goes to the banner),
// config.json, the recognition settings, the hook's trigger configuration, the
// recogniser reload when speechLocale changed, the recognition pre-warm when asrProvider
// changed, the polishing pre-warm (with the new provider's stored key) when selectedProvider
// changed, and one "state-changed". Returns config.json's save: a failed save has told the
// user itself, and a caller must then not announce the change as done. Any thread holding no
// state, lexicon or hook lock.
std::expected<void, std::string> apply_preference_change(const std::shared_ptr<state::AppState>& state,
                                                         const CommandHooks& hooks, const PreferenceChange& change);

}  // namespace vl::commands
