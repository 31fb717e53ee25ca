// The work behind the settings page's polishing-provider cards: the timed provider
// benchmark, and the preference changes of a saved draft and of an activation. The command
// bodies read the arguments; these store keys, change preferences and set the banner.
// Failures are the user's texts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "commands/provider_vault.hpp"
#include "common/settings_enums.hpp"
#include "core/polish/benchmark.hpp"
#include "core/state/preferences.hpp"

namespace vl::commands {

// The provider's full name, as the activation and saved-draft banners show it.
std::string_view llm_provider_full_name(LLMProvider provider);

// The endpoint and model a card's texts stand for: each trimmed of Unicode white space, else
// the provider's default. The benchmark measures the same pair. Pure.
struct LlmProviderTarget {
  std::string base_url;
  std::string model;
};
LlmProviderTarget llm_provider_target(LLMProvider provider, std::string_view base_url, std::string_view model);

// The activation's change: remembers the model (and a non-blank custom endpoint) of the
// provider selected until now, then selects `provider` with `target`. Pure; runs under the
// state lock inside apply_preference_change.
void change_to_active_llm_provider(state::LLMConfig& preferences, LLMProvider provider,
                                   const LlmProviderTarget& target);
// The saved draft's change: remembers `target` for `provider`; the live endpoint and model
// change only when `provider` is the selected one. Never changes selectedProvider. Pure.
void change_llm_provider_draft(state::LLMConfig& preferences, LLMProvider provider,
                               const LlmProviderTarget& target);

struct LlmBenchmarkOptions {
  std::chrono::milliseconds pause = polish::kBenchmarkPause;  // after the pre-warm
  // Tests: run on the blocking pool after the pause, just before the timed request, so a
  // test can wait there for what its server must have seen first instead of for time.
  std::function<void()> before_request;
};

// Measures `provider` with the card's texts as received: a typed key is stored first (kept
// even when the measurement fails; a refused write ends here with the refusal as banner and
// answer, nothing measured), a missing key for a remote endpoint is refused, the
// connection is pre-warmed, and one streamed sample request is timed on ctx.blocking.
// Success sets the banner and gives the answer text; failure sets nothing. The stored
// preferences never change. A task on ctx.runtime; no lock is held across a wait.
boost::asio::awaitable<std::expected<std::string, std::string>> benchmark_llm(
    CommandContext ctx, std::shared_ptr<state::AppState> state, LLMProvider provider, std::string base_url,
    std::string model, std::string api_key, LlmBenchmarkOptions options = {});

// benchmark_llm, then on success the activation change through apply_preference_change and
// the activation banner (none when config.json could not be saved: its failure's banner
// stands); answers the benchmark's text. A failed benchmark changes nothing.
boost::asio::awaitable<std::expected<std::string, std::string>> activate_llm_provider(
    CommandContext ctx, std::shared_ptr<state::AppState> state, LLMProvider provider, std::string base_url,
    std::string model, std::string api_key, LlmBenchmarkOptions options = {});

// Stores the key (blank: as `blank` says), remembers the draft's endpoint and model through
// apply_preference_change, then sets the banner from what the vault now holds (none when
// config.json could not be saved: its failure's banner stands). A write or delete the store
// refused: the endpoint and model are still remembered, the refusal is the banner and the
// result. Event-loop thread (it writes config.json).
std::expected<void, std::string> save_llm_provider_draft(const CommandContext& ctx,
                                                         const std::shared_ptr<state::AppState>& state,
                                                         LLMProvider provider, std::string_view base_url,
                                                         std::string_view model, std::string_view api_key,
                                                         BlankKey blank);

// Asks the selected provider for the personal terms in `raw_corpus`, merges them into the
// lexicon (lexicon.json saved), sets the distillation banner and gives the number of new
// entries. Without a key for a remote endpoint: "请先在设置页填入大模型 API Key"; a failed
// request: its own text, nothing merged. A task on ctx.runtime; the request on ctx.blocking.
boost::asio::awaitable<std::expected<std::size_t, std::string>> distill_pasted_corpus(
    CommandContext ctx, std::shared_ptr<state::AppState> state, std::string raw_corpus);

}  // namespace vl::commands
