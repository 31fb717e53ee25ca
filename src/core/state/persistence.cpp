#include "core/state/persistence.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/fs.hpp"
#include "core/state/app_state.hpp"
#include "core/state/text.hpp"

namespace vl::state {

void apply_startup_migrations(LLMConfig& c, const Json& parsed) {
  // Files from before the engine choice only had the on/off switch for streaming.
  if (parsed.is_object() && !parsed.contains("asrProvider")) {
    auto legacy = parsed.find("enableVolcSeedASR");
    if (legacy != parsed.end() && legacy->is_boolean())
      c.asr_provider = legacy->get<bool>() ? AsrProvider::volcSeedASR : AsrProvider::localSenseVoice;
  }
  c.enable_volc_seed_asr = c.asr_provider == AsrProvider::volcSeedASR;
  if (c.model_name.empty() || c.model_name == "deepseek-chat")
    c.model_name = std::string(default_model_for(c.selected_provider));
  if (trim_unicode(c.openai_asr_base_url).empty()) c.openai_asr_base_url = std::string(kOpenaiDefaultBaseUrl);
  if (trim_unicode(c.openai_asr_model).empty()) c.openai_asr_model = std::string(kDefaultOpenaiAsrModel);
  c.speech_locale = std::string(trim_unicode(c.speech_locale));
  // An older "zh-CN" was a default, not a choice: detect the language instead.
  if (c.speech_locale.empty() || (c.speech_locale == "zh-CN" && !c.speech_locale_explicitly_set))
    c.speech_locale = "auto";
  c.provider_models[std::string(enum_name(c.selected_provider))] = c.model_name;
}

namespace {

// Keeps the file the defaults are about to stand in for; when no copy can be made, the
// guard keeps every save away from it.
void keep_aside(const std::filesystem::path& path, const std::filesystem::path& backup, SaveMutex* guard) {
  if (keep_broken_copy(path, backup) != KeptCopy::failed) return;
  spdlog::warn("{} could not be copied aside; it will not be replaced", path.filename().string());
  if (guard) guard->owe_backup(path, backup);
}

}  // namespace

LLMConfig load_preferences(const std::filesystem::path& path, const std::filesystem::path& backup,
                           SaveMutex* guard) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return default_preferences();
  auto text = read_stored_file(path, kMaxConfigFileBytes);
  if (!text) spdlog::warn("{} not read: {}", path.filename().string(), text.error());
  std::optional<Json> parsed;
  // json_parse would skip a byte-order mark the format does not allow; a file nested past
  // any real one would overflow the stack in the copy below.
  if (text && is_valid_utf8(*text) && !text->starts_with("\xEF\xBB\xBF") &&
      !json_nested_deeper_than(*text, kMaxStoredJsonDepth))
    parsed = json_parse(*text);
  if (!parsed) {
    keep_aside(path, backup, guard);
    return default_preferences();
  }
  // An oversized text is no setting anyone typed: drop it alone, keep the rest of the file.
  Json trimmed = *parsed;
  const bool dropped = drop_oversized_preferences(trimmed);
  auto read = read_preferences(trimmed);
  if (!read || dropped) keep_aside(path, backup, guard);
  LLMConfig config = read ? std::move(*read) : default_preferences();
  apply_startup_migrations(config, trimmed);
  return config;
}

std::expected<void, std::string> save_preferences(AppState& state, HeldWarnings* held) {
  auto saved = state.config_save_mutex.save(
      [&state] {
        LLMConfig copy = state.inner.lock()->preferences;
        return write_file_atomic(state.config_path, preferences_file_text(copy));
      },
      held);
  if (!saved) warn_or_hold(held, fmt::format("config.json not saved: {}", saved.error()));
  return saved;
}

}  // namespace vl::state
