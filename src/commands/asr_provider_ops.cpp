#include "commands/asr_provider_ops.hpp"

#include <algorithm>
#include <functional>

#include "audio/openai_asr/probe.hpp"
#include "commands/openai_asr_config.hpp"
#include "commands/preference_change.hpp"
#include "commands/provider_vault.hpp"
#include "core/state/app_state.hpp"
#include "core/state/credentials.hpp"
#include "core/state/recognition_settings.hpp"
#include "core/state/text.hpp"

namespace vl::commands {
namespace asio = boost::asio;

namespace {

std::size_t lexicon_size(state::AppState& state) {
  if (!state.lexicon) return 0;
  return state.lexicon->with_read([](const auto& entries) { return entries.size(); });
}

// Stores a typed key that is not blank and rebuilds the recognition settings that read it;
// returns the trimmed key. A refused write is shown in the banner and returned: probing the
// key stored before would report a key the user did not type as tested.
std::expected<std::string, std::string> store_typed_key(state::AppState& state, std::string_view key_name,
                                                        std::string_view typed, std::string_view who) {
  std::string trimmed(state::trim_unicode(typed));
  if (trimmed.empty()) return trimmed;
  if (auto written = vault_write(state, key_name, trimmed, who); !written) {
    state::set_status_banner(state, written.error());
    return std::unexpected(std::move(written.error()));
  }
  state::refresh_recognition_settings(state);
  return trimmed;
}

// What is said of a local file that was not found: why an installed one was refused, when it
// was (a download would not help), else that it is missing.
std::string missing_or_refused(const std::function<std::string()>& refusal, std::string_view missing) {
  std::string refused = refusal ? refusal() : std::string();
  return refused.empty() ? std::string(missing) : refused;
}

// Makes `provider` the only engine, then announces it, unless config.json could not be saved:
// that failure's banner is what the user must see then.
void make_only_engine(const std::shared_ptr<state::AppState>& state, const CommandHooks& hooks, AsrProvider provider,
                      std::string_view banner) {
  auto saved = apply_preference_change(state, hooks, [provider](state::LLMConfig& preferences) {
    preferences.asr_provider = provider;
    preferences.enable_volc_seed_asr = provider == AsrProvider::volcSeedASR;
  });
  if (saved) state::set_status_banner_text(*state, banner);
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> run_seed_asr_probe(
    std::shared_ptr<state::AppState> state, std::string api_key, AsrProbeOptions options) {
  if (auto stored = store_typed_key(*state, state::kVolcSpeechKey, api_key, "probe_seed_asr"); !stored)
    co_return std::unexpected(std::move(stored.error()));
  auto elapsed = co_await volc::volc_handshake_probe(vault_read(*state, state::kVolcSpeechKey), {}, options.volc);
  if (!elapsed) co_return std::unexpected(std::move(elapsed.error()));
  state::set_status_banner(*state, volc::volc_probe_banner_text(*elapsed));
  co_return volc::volc_probe_success_text(*elapsed, lexicon_size(*state));
}

asio::awaitable<std::expected<std::string, std::string>> run_openai_asr_probe(
    CommandContext ctx, std::shared_ptr<state::AppState> state, std::string base_url, std::string model,
    std::string api_key) {
  auto stored = store_typed_key(*state, state::kOpenaiAsrKey, api_key, "probe_openai_asr");
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  std::string key = std::move(*stored);
  if (key.empty() && state->platform.credentials) {
    key = state::resolve_openai_asr_key(*state->platform.credentials, base_url);
  }
  auto pool = ctx.blocking ? ctx.blocking : ctx.runtime;
  auto elapsed = co_await openai_asr::run_openai_probe_upload(pool, base_url, model, std::move(key));
  if (!elapsed) co_return std::unexpected(std::move(elapsed.error()));
  state::set_status_banner(*state, openai_asr::openai_probe_banner_text(*elapsed));
  co_return openai_asr::openai_probe_success_text(model, *elapsed, lexicon_size(*state));
}

asio::awaitable<std::expected<std::string, std::string>> activate_asr_provider(
    CommandContext ctx, std::shared_ptr<state::AppState> state, AsrProvider provider, std::string api_key,
    std::string openai_url, std::string openai_model, AsrProbeOptions options) {
  switch (provider) {
    case AsrProvider::volcSeedASR: {
      auto probed = co_await run_seed_asr_probe(state, std::move(api_key), options);
      if (!probed) co_return probed;
      make_only_engine(state, ctx.hooks, provider, "✅ 豆包流式语音大模型 2.0 校验通过，已切换为当前唯一生效引擎");
      co_return probed;
    }
    case AsrProvider::openAIWhisper: {
      // The field is empty after every save: activating with it empty uses the key saved.
      if (auto saved = apply_openai_asr_config(state, ctx.hooks, openai_url, openai_model, api_key, BlankKey::keeps);
          !saved)
        co_return std::unexpected(saved.error());
      std::string base_url, model;
      {
        auto inner = state->inner.lock();
        base_url = inner->preferences.openai_asr_base_url;
        model = inner->preferences.openai_asr_model;
      }
      auto probed = co_await run_openai_asr_probe(ctx, state, std::move(base_url), std::move(model), std::move(api_key));
      if (!probed) co_return probed;
      make_only_engine(state, ctx.hooks, provider, "✅ OpenAI / Groq 云端语音校验通过，已切换为当前唯一生效引擎");
      co_return probed;
    }
    case AsrProvider::localSenseVoice: {
      const auto& presence = state->model_presence;
      // The model is looked for first: without it the runtime alone is of no use.
      if (!presence.find_sense_voice_model || !presence.find_sense_voice_model()) {
        co_return std::unexpected(missing_or_refused(presence.sense_voice_model_refusal, kLocalModelMissingText));
      }
      if (!presence.find_sherpa_runtime_dir || !presence.find_sherpa_runtime_dir()) {
        co_return std::unexpected(missing_or_refused(presence.sherpa_runtime_refusal, kLocalRuntimeMissingText));
      }
      ctx.hooks.reload_sense_voice(state);
      make_only_engine(state, ctx.hooks, provider, "✅ 纯本机 SenseVoice FP32 离线模型已校验就绪并设为当前唯一生效引擎");
      co_return std::string(kLocalActivatedText);
    }
  }
  co_return std::unexpected(std::string("unknown recognition provider"));
}

}  // namespace vl::commands
