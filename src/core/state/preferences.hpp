// The user's persisted settings (`LLMConfig`): the 26 fields in their order, their defaults,
// the reader that turns a JSON value into a record (config.json and command arguments alike)
// and the writer of the record's JSON form (config.json and the snapshot's "config").
#pragma once

#include <array>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/settings_enums.hpp"

namespace vl::state {

inline constexpr std::string_view kDeepseekDefaultBaseUrl = "https://api.deepseek.com/v1";
inline constexpr std::string_view kCustomDefaultBaseUrl = "https://api.siliconflow.cn/v1";
inline constexpr std::string_view kOpenaiDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultOpenaiAsrModel = "gpt-4o-mini-transcribe";
inline constexpr std::string_view kDefaultModelName = "deepseek-flash";

// The preferences record; members in declaration (= JSON) order, defaults as read when a
// stored object lacks the member (the one difference to default_preferences() is
// provider_models, empty here).
struct LLMConfig {
  LLMProvider selected_provider = LLMProvider::deepseek;
  std::string base_url{kDeepseekDefaultBaseUrl};
  std::string model_name{kDefaultModelName};
  std::string custom_base_url{kCustomDefaultBaseUrl};
  std::map<std::string, std::string> provider_models;  // provider id -> model
  FormattingStyle formatting_style = FormattingStyle::structured;
  AsrProvider asr_provider = AsrProvider::volcSeedASR;
  std::string openai_asr_base_url{kOpenaiDefaultBaseUrl};
  std::string openai_asr_model{kDefaultOpenaiAsrModel};
  bool enable_volc_seed_asr = true;
  bool enable_live_inline_typing = false;
  bool enable_fast_bypass_for_short_phrases = true;
  bool strip_trailing_period_in_chat_apps = true;
  bool enable_pangu_spacing = true;
  bool enable_whisper_agc = true;
  bool enable_auto_learn = true;
  bool enable_auto_mute_during_dictation = true;
  std::string speech_locale = "auto";
  bool speech_locale_explicitly_set = false;
  TriggerKey trigger_key = TriggerKey::rightAlt;
  CustomHotkeySpec custom_hotkey;
  TriggerBehavior trigger_behavior = TriggerBehavior::tapToggle;
  bool minimize_to_tray = true;
  bool launch_at_login = false;
  bool onboarding_completed = false;
  bool use_official_cloud_trial = false;

  bool operator==(const LLMConfig&) const = default;
};

// The JSON member names of LLMConfig in declaration order.
inline constexpr std::array<std::string_view, 26> kPreferenceMembers{
    "selectedProvider", "baseURL", "modelName", "customBaseURL", "providerModels",
    "formattingStyle", "asrProvider", "openAIASRBaseURL", "openAIASRModel", "enableVolcSeedASR",
    "enableLiveInlineTyping", "enableFastBypassForShortPhrases", "stripTrailingPeriodInChatApps",
    "enablePanguSpacing", "enableWhisperAGC", "enableAutoLearn", "enableAutoMuteDuringDictation",
    "speechLocale", "speechLocaleExplicitlySet", "triggerKey", "customHotkey", "triggerBehavior",
    "minimizeToTray", "launchAtLogin", "onboardingCompleted", "useOfficialCloudTrial"};

// The record used when config.json is missing or unreadable: the field defaults plus
// providerModels {"deepseek": "deepseek-flash"}. Never fails.
LLMConfig default_preferences();

// The default polishing model of a provider ("deepseek" -> "deepseek-flash", ...).
std::string_view default_model_for(LLMProvider provider);

// The longest text a preference may hold (a base URL, a model name, a locale, a hot-key
// label, a provider id): anything longer is not a setting anyone typed, and it would travel
// in every snapshot.
inline constexpr std::size_t kMaxPreferenceTextBytes = 4096;
// The most entries "providerModels" may hold (one per provider is what the program writes).
inline constexpr std::size_t kMaxProviderModels = 64;

// Reads a record from an object (known members by exact name, others skipped) or an array
// of at most 26 values in field order; absent fields take their defaults. Fails with a
// message naming the member and the expected form; never returns a partial record. A text
// over kMaxPreferenceTextBytes, or a providerModels over kMaxProviderModels entries, fails
// as a bad value. Pure.
std::expected<LLMConfig, std::string> read_preferences(const Json& value);

// Removes every known member whose size read_preferences would refuse (in the array form the
// element becomes the member's default), so the rest of a stored record can still be read.
// True when something was removed.
bool drop_oversized_preferences(Json& value);

// The record as a JSON object with all 26 members in order.
Json preferences_to_json(const LLMConfig& config);

// The exact text of config.json: two-space indentation, UTF-8, no final line break.
std::string preferences_file_text(const LLMConfig& config);

}  // namespace vl::state
