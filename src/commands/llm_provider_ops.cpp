/*
 * Measures, activates and saves polishing providers, and turns pasted text into lexicon terms
 * through the selected one. Activation runs the benchmark first and touches the preferences only
 * if that succeeds; saving a draft goes straight to the vault and the preferences without
 * measuring. Blocking requests are spawned on the pool while the calling coroutine waits, and it
 * sets the banner after it resumes. The coroutines share the AppState: preferences are copied out
 * under a short lock or changed through apply_preference_change, and keys go through the vault
 * helpers.
 */
#include "commands/llm_provider_ops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>

#include "commands/preference_change.hpp"
#include "commands/provider_vault.hpp"
#include "core/polish/distill.hpp"
#include "core/polish/prewarm.hpp"
#include "common/providers.hpp"
#include "common/text.hpp"
#include "core/state/app_state.hpp"
#include "core/state/credentials.hpp"
#include "core/state/file_saves.hpp"
#include "core/state/recognition_settings.hpp"
#include "core/state/text.hpp"

namespace vl::commands {
namespace asio = boost::asio;

namespace {

// Indexed by the numeric value of LLMProvider, so the order here must follow the enum's. The
// lookup has no range check: a new provider needs its name added at the matching position and the
// array size raised.
constexpr std::array<std::string_view, 7> kFullNames{
    "DeepSeek 4 Flash", "火山方舟 Doubao-Seed",     "阿里百炼 Qwen-Flash",          "OpenAI GPT",
    "Google Gemini",    "Anthropic Claude", "自定义 OpenAI 兼容接口"};

// The blocking requests, as tasks for the blocking pool. Coroutines with value parameters
// rather than capturing lambdas: g++ 12 frees a lambda's captures handed to co_spawn wrongly.
asio::awaitable<std::expected<polish::BenchmarkReport, std::string>> measure_here(
    polish::BenchmarkPlan plan, std::shared_ptr<LlmClients> clients, bool pangu_spacing,
    std::function<void()> before_request) {
  // Runs on the same pool thread as the request that follows, so a hook that blocks delays the
  // measurement but not the coroutine awaiting it. An empty function is skipped.
  if (before_request) before_request();
  co_return polish::measure_llm_benchmark(plan, *clients, pangu_spacing);
}

// The request is taken by value, so it lives in the coroutine frame until the stream has ended,
// whatever the caller does with its own copy.
asio::awaitable<std::expected<polish::Completion, std::string>> complete_here(polish::CompletionRequest request,
                                                                              std::shared_ptr<LlmClients> clients) {
  co_return polish::stream_llm_completion(request, *clients);
}

}  // namespace

std::string_view llm_provider_full_name(LLMProvider provider) {
  return kFullNames[static_cast<std::size_t>(provider)];
}

LlmProviderTarget llm_provider_target(LLMProvider provider, std::string_view base_url, std::string_view model) {
  // The same trimming and defaults as the benchmark's plan, so what is measured is what is stored.
  const auto& info = polish::provider_info(provider);
  // Trimming comes before the emptiness tests, so a field holding only spaces also falls back to
  // the default. The two fields fall back separately: a typed endpoint with a blank model keeps
  // the endpoint and takes the default model.
  LlmProviderTarget target{polish::trim(base_url), polish::trim(model)};
  if (target.base_url.empty()) target.base_url = info.default_base_url;
  if (target.model.empty()) target.model = info.default_model;
  return target;
}

void change_to_active_llm_provider(state::LLMConfig& preferences, LLMProvider provider,
                                   const LlmProviderTarget& target) {
  // The old provider's model and endpoint must be stored before the fields below are overwritten,
  // since model_name and base_url hold only the selected provider's values. A blank custom
  // endpoint is not copied, so it cannot erase the one remembered earlier.
  const LLMProvider leaving = preferences.selected_provider;
  preferences.provider_models[std::string(enum_name(leaving))] = preferences.model_name;
  if (leaving == LLMProvider::custom && !polish::trim(preferences.base_url).empty()) {
    preferences.custom_base_url = preferences.base_url;
  }
  preferences.selected_provider = provider;
  preferences.base_url = target.base_url;
  preferences.model_name = target.model;
  // Written after the leaving provider's entry on purpose: when the selected provider is activated
  // again, both writes hit the same key and the new model wins.
  preferences.provider_models[std::string(enum_name(provider))] = target.model;
  if (provider == LLMProvider::custom) preferences.custom_base_url = preferences.base_url;
}

void change_llm_provider_draft(state::LLMConfig& preferences, LLMProvider provider,
                               const LlmProviderTarget& target) {
  preferences.provider_models[std::string(enum_name(provider))] = target.model;
  if (provider == LLMProvider::custom) preferences.custom_base_url = target.base_url;
  // With provider A selected, a draft for B changes only B's remembered model, and the next polish
  // still uses A's. A draft for A itself takes effect at once.
  if (provider == preferences.selected_provider) {
    preferences.model_name = target.model;
    preferences.base_url = target.base_url;
  }
}

asio::awaitable<std::expected<std::string, std::string>> benchmark_llm(
    CommandContext ctx, std::shared_ptr<state::AppState> state, LLMProvider provider, std::string base_url,
    std::string model, std::string api_key, LlmBenchmarkOptions options) {
  const auto key_name = polish::provider_info(provider).credential_key;
  // The plan gets both the typed and the stored key. Its key_to_store is handled before its error,
  // so a newly typed key is kept even when the plan then refuses to measure.
  auto plan = polish::plan_llm_benchmark(provider, base_url, model, api_key, vault_read(*state, key_name));
  // A typed key the store refused is neither measured nor, by the activation, selected: the
  // provider would be left without the key it was shown to work with.
  if (plan.key_to_store) {
    if (auto written = vault_write(*state, key_name, *plan.key_to_store, "benchmark_llm"); !written) {
      state::set_status_banner(*state, written.error());
      co_return std::unexpected(std::move(written.error()));
    }
  }
  if (plan.error) co_return std::unexpected(*plan.error);

  // The lock is a temporary that ends with this statement, so it is released before the first
  // co_await below.
  const bool pangu_spacing = state->inner.lock()->preferences.enable_pangu_spacing;
  auto clients = state->llm_clients;
  auto pool = ctx.blocking ? ctx.blocking : ctx.runtime;
  // Only posted, not awaited: the pause below is what gives it time to finish. It reads the plan's
  // endpoint and key, so it has to come before the plan is moved into the measurement.
  polish::prewarm_llm_connection(*clients, plan.base_url, plan.api_key,
                                 [pool](std::function<void()> job) { asio::post(pool, std::move(job)); });
  // The pre-warm's connection should be pooled before the timed request asks for one.
  asio::steady_timer pause(co_await asio::this_coro::executor, options.pause);
  co_await pause.async_wait(asio::use_awaitable);

  // With use_awaitable this coroutine resumes on its own executor, so the banner is set there and
  // not on the pool thread.
  auto report = co_await asio::co_spawn(pool, measure_here(std::move(plan), clients, pangu_spacing, options.before_request),
                                     asio::use_awaitable);
  if (!report) co_return std::unexpected(std::move(report.error()));
  state::set_status_banner(*state, std::move(report->banner));
  co_return std::move(report->message);
}

asio::awaitable<std::expected<std::string, std::string>> activate_llm_provider(
    CommandContext ctx, std::shared_ptr<state::AppState> state, LLMProvider provider, std::string base_url,
    std::string model, std::string api_key, LlmBenchmarkOptions options) {
  // Must be computed before the strings are moved into the benchmark call, which would leave
  // base_url and model unspecified.
  const auto target = llm_provider_target(provider, base_url, model);
  auto measured = co_await benchmark_llm(ctx, state, provider, std::move(base_url), std::move(model),
                                         std::move(api_key), options);
  if (!measured) co_return measured;
  auto saved = apply_preference_change(state, ctx.hooks, [&](state::LLMConfig& preferences) {
    change_to_active_llm_provider(preferences, provider, target);
  });
  // A config.json that could not be saved keeps its own banner: the switch is only in memory.
  if (saved) {
    state::set_status_banner(
        *state, fmt::format("✅ 「{}」校验通过，已切换为当前唯一生效排版模型", llm_provider_full_name(provider)));
  }
  // Returned whether or not the preferences were saved: the caller gets the measurement's text,
  // and a failed save shows only in the banner.
  co_return measured;
}

std::expected<void, std::string> save_llm_provider_draft(const CommandContext& ctx,
                                                         const std::shared_ptr<state::AppState>& state,
                                                         LLMProvider provider, std::string_view base_url,
                                                         std::string_view model, std::string_view api_key,
                                                         BlankKey blank) {
  const auto target = llm_provider_target(provider, base_url, model);
  const auto key_name = polish::provider_info(provider).credential_key;
  // Starts out as success, so a blank key that is to be kept skips the vault and passes the check
  // further down.
  std::expected<void, std::string> written;
  if (!state::trim_unicode(api_key).empty() || blank == BlankKey::clears) {
    written = vault_write(*state, key_name, api_key, "save_llm_provider_draft");
  }
  // Runs even after a refused key write, so the endpoint and model typed along with it are not
  // lost.
  auto saved = apply_preference_change(state, ctx.hooks, [&](state::LLMConfig& preferences) {
    change_llm_provider_draft(preferences, provider, target);
  });
  // A refused write or delete leaves whatever was stored before; reading that back would
  // call it saved or cleared, so the refusal itself is what the user sees.
  if (!written) {
    state::set_status_banner(*state, written.error());
    return written;
  }
  if (!saved) return {};  // config.json's own banner tells that the model is not saved
  // An empty vault does not mean a cleared key for a local endpoint, which gets the saved banner
  // either way.
  if (!vault_read(*state, key_name).empty() || polish::is_local_endpoint(target.base_url)) {
    state::set_status_banner(*state,
                             fmt::format("💾 「{}」密钥与模型已安全保存", llm_provider_full_name(provider)));
  } else {
    state::set_status_banner(*state,
                             fmt::format("已清空「{}」API Key", polish::provider_info(provider).label));
  }
  return {};
}

asio::awaitable<std::expected<std::size_t, std::string>> distill_pasted_corpus(
    CommandContext ctx, std::shared_ptr<state::AppState> state, std::string raw_corpus) {
  // A copy taken under one lock, so provider, endpoint and model belong together even if the user
  // switches provider while the request is running.
  const auto preferences = state->inner.lock()->preferences;
  auto request = polish::distill_request(
      raw_corpus, preferences.selected_provider, preferences.base_url, preferences.model_name,
      vault_read(*state, polish::provider_info(preferences.selected_provider).credential_key),
      preferences.enable_pangu_spacing);
  if (!request) co_return std::unexpected(std::move(request.error()));

  auto clients = state->llm_clients;
  auto pool = ctx.blocking ? ctx.blocking : ctx.runtime;
  auto answer = co_await asio::co_spawn(pool, complete_here(std::move(*request), clients), asio::use_awaitable);
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  lexicon::MergeReport merged;
  const std::size_t added =
      lexicon::merge_lexicon_candidates(*state->lexicon, polish::parse_distilled_terms(answer->text), &merged);
  // Counted after the merge, so the total includes the new terms: 120 entries and 5 added give 125
  // in the banner.
  const std::size_t total = state->lexicon->with_read([](const auto& entries) { return entries.size(); });
  state::announce_saved_change(*state, merged.saved, polish::distill_banner(added, total));
  co_return added;
}

}  // namespace vl::commands
