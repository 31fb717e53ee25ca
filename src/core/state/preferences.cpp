/*
 * Converts the preferences record to and from JSON, checking types and sizes on the way in.
 * Reading pairs a table of member names with a table of reader functions by index, and the first
 * refusal fails the whole record. drop_oversized_preferences is meant to run before it: it takes
 * out values that are merely too large, so they don't cost the user the other settings. The size
 * tests of the two passes must therefore agree, and the names written must be those in
 * kPreferenceMembers.
 */
#include "core/state/preferences.hpp"

#include <fmt/format.h>

#include <functional>

namespace vl::state {

// Differs from a plain LLMConfig{} in the one seeded providerModels entry; read_preferences starts
// from the plain record, so a file without that member gets an empty map.
LLMConfig default_preferences() {
  LLMConfig config;
  config.provider_models.emplace("deepseek", std::string(kDefaultModelName));
  return config;
}

std::string_view default_model_for(LLMProvider provider) {
  switch (provider) {
    case LLMProvider::deepseek: return "deepseek-flash";
    case LLMProvider::volcengine: return "doubao-seed-2-1-lite-260915";
    case LLMProvider::dashscope: return "qwen-flash";
    case LLMProvider::openai: return "gpt-4.1-mini";
    case LLMProvider::gemini: return "gemini-3.8-flash";
    case LLMProvider::anthropic: return "claude-haiku-5-5";
    case LLMProvider::custom: return "deepseek-ai/DeepSeek-V3";
  }
  // Reached only by a value that none of the cases names. With no default label above, a compiler
  // can warn about a provider added without its model.
  return kDefaultModelName;
}

namespace {

using Result = std::expected<void, std::string>;
using FieldReader = std::function<Result(const Json&, LLMConfig&)>;

std::unexpected<std::string> wrong_type(const Json& value, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", json_type_text(value), expected));
}

std::unexpected<std::string> too_long(std::size_t bytes) {
  return std::unexpected(fmt::format("invalid value: a string of {} bytes, expected at most {} bytes", bytes,
                                     kMaxPreferenceTextBytes));
}

// Counts bytes, not characters, and a text of exactly the limit still passes. A value that isn't a
// string is never oversized; its type is the readers' business.
bool oversized(const Json& v) {
  return v.is_string() && v.get_ref<const std::string&>().size() > kMaxPreferenceTextBytes;
}

// Makes a reader for one text member: the returned function keeps the member pointer and writes
// the field only after both checks, so a refused value leaves it untouched.
FieldReader text(std::string LLMConfig::*field) {
  return [field](const Json& v, LLMConfig& c) -> Result {
    if (!v.is_string()) return wrong_type(v, "a string");
    if (oversized(v)) return too_long(v.get_ref<const std::string&>().size());
    c.*field = v.get<std::string>();
    return {};
  };
}

FieldReader flag(bool LLMConfig::*field) {
  return [field](const Json& v, LLMConfig& c) -> Result {
    if (!v.is_boolean()) return wrong_type(v, "a boolean");
    c.*field = v.get<bool>();
    return {};
  };
}

template <class E>
FieldReader enumeration(E LLMConfig::*field) {
  // read_enum decides which values E accepts; its error text is passed on unchanged.
  return [field](const Json& v, LLMConfig& c) -> Result {
    auto value = read_enum<E>(v);
    if (!value) return std::unexpected(value.error());
    c.*field = *value;
    return {};
  };
}

Result read_provider_models(const Json& v, LLMConfig& c) {
  if (!v.is_object()) return wrong_type(v, "a map");
  // Checked before the loop, so a map with too many entries is refused without copying it.
  if (v.size() > kMaxProviderModels)
    return std::unexpected(
        fmt::format("invalid length {}, expected a map of at most {} entries", v.size(), kMaxProviderModels));
  // Filled aside and moved in at the end, so a bad entry halfway leaves the record's map as it
  // was.
  std::map<std::string, std::string> models;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) return wrong_type(it.value(), "a string");
    if (it.key().size() > kMaxPreferenceTextBytes) return too_long(it.key().size());
    if (oversized(it.value())) return too_long(it.value().get_ref<const std::string&>().size());
    models[it.key()] = it.value().get<std::string>();
  }
  c.provider_models = std::move(models);
  return {};
}

Result read_hotkey(const Json& v, LLMConfig& c) {
  auto spec = read_custom_hotkey_spec(v);
  if (!spec) return std::unexpected(spec.error());
  // Of the hotkey's parts only the label is measured here; oversized_member looks at the same one.
  if (spec->label.size() > kMaxPreferenceTextBytes) return too_long(spec->label.size());
  c.custom_hotkey = std::move(*spec);
  return {};
}

// One reader per member, in declaration order (the order of kPreferenceMembers).
const std::array<FieldReader, 26>& field_readers() {
  // Position is the only link between a reader and its name, so a new member goes into the same
  // place in both tables. Two flags or two texts swapped here would still compile and would load
  // each setting into the other's field. Built once, at the first call.
  static const std::array<FieldReader, 26> readers{
      enumeration(&LLMConfig::selected_provider),
      text(&LLMConfig::base_url),
      text(&LLMConfig::model_name),
      text(&LLMConfig::custom_base_url),
      read_provider_models,
      enumeration(&LLMConfig::formatting_style),
      enumeration(&LLMConfig::asr_provider),
      text(&LLMConfig::openai_asr_base_url),
      text(&LLMConfig::openai_asr_model),
      flag(&LLMConfig::enable_volc_seed_asr),
      flag(&LLMConfig::enable_live_inline_typing),
      flag(&LLMConfig::enable_fast_bypass_for_short_phrases),
      flag(&LLMConfig::strip_trailing_period_in_chat_apps),
      flag(&LLMConfig::enable_pangu_spacing),
      flag(&LLMConfig::enable_whisper_agc),
      flag(&LLMConfig::enable_auto_learn),
      flag(&LLMConfig::enable_auto_mute_during_dictation),
      text(&LLMConfig::speech_locale),
      flag(&LLMConfig::speech_locale_explicitly_set),
      enumeration(&LLMConfig::trigger_key),
      read_hotkey,
      enumeration(&LLMConfig::trigger_behavior),
      flag(&LLMConfig::minimize_to_tray),
      flag(&LLMConfig::launch_at_login),
      flag(&LLMConfig::onboarding_completed),
      flag(&LLMConfig::use_official_cloud_trial),
  };
  return readers;
}

}  // namespace

std::expected<LLMConfig, std::string> read_preferences(const Json& value) {
  LLMConfig config;  // the "when missing" defaults: providerModels empty
  const auto& readers = field_readers();
  if (value.is_object()) {
    // Walks the known names, not the file's members, so an unknown member is ignored. A known one
    // that is missing keeps its default, but one present as null goes to its reader, and the text
    // and flag readers refuse it.
    for (std::size_t i = 0; i < kPreferenceMembers.size(); ++i) {
      auto it = value.find(std::string(kPreferenceMembers[i]));
      if (it == value.end()) continue;
      if (auto r = readers[i](*it, config); !r)
        return std::unexpected(fmt::format("{}: {}", kPreferenceMembers[i], r.error()));
    }
    return config;
  }
  // The record may also be an array, read by position. It may be short: three elements set the
  // provider, the base URL and the model name, and the rest keep their defaults.
  if (value.is_array()) {
    // Also keeps the index below within the table of names.
    if (value.size() > kPreferenceMembers.size())
      return std::unexpected(fmt::format("invalid length {}, expected struct LLMConfig with 26 elements",
                                         value.size()));
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto r = readers[i](value[i], config); !r)
        return std::unexpected(fmt::format("{}: {}", kPreferenceMembers[i], r.error()));
    return config;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected struct LLMConfig", json_type_text(value)));
}

namespace {

// Whether read_preferences would refuse this member's value for its size alone.
bool oversized_member(std::string_view member, const Json& v) {
  if (oversized(v)) return true;
  // One long key or value condemns the whole map, as it does in read_provider_models; the entries
  // aren't dropped one by one.
  if (member == "providerModels" && v.is_object()) {
    if (v.size() > kMaxProviderModels) return true;
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.key().size() > kMaxPreferenceTextBytes || oversized(it.value())) return true;
  }
  // A hotkey comes as an object with a "label" or as an array of three with the label last; the
  // size test keeps v[2] in range.
  if (member == "customHotkey") {
    if (v.is_object()) {
      auto label = v.find("label");
      return label != v.end() && oversized(*label);
    }
    return v.is_array() && v.size() == 3 && oversized(v[2]);
  }
  return false;
}

}  // namespace

bool drop_oversized_preferences(Json& value) {
  bool dropped = false;
  if (value.is_object()) {
    // Loops over the names rather than the object, so erasing a member doesn't disturb the
    // iteration.
    for (std::string_view member : kPreferenceMembers) {
      auto it = value.find(std::string(member));
      if (it != value.end() && oversized_member(member, *it)) {
        // Erased, the member counts as missing, and read_preferences leaves its default in place.
        value.erase(it);
        dropped = true;
      }
    }
  } else if (value.is_array() && value.size() <= kPreferenceMembers.size()) {
    // Taken from the plain record, so an element replaced here gets the same value as a missing
    // member. An array longer than the table never comes here; read_preferences refuses it for its
    // length.
    const Json defaults = preferences_to_json(LLMConfig{});
    for (std::size_t i = 0; i < value.size(); ++i) {
      const std::string member(kPreferenceMembers[i]);
      if (oversized_member(member, value[i])) {
        // Replaced rather than erased: erasing element 2 would move every later one down, and each
        // would go to the wrong reader.
        value[i] = defaults.at(member);
        dropped = true;
      }
    }
  }
  return dropped;
}

Json preferences_to_json(const LLMConfig& c) {
  // Starts as an object, so an empty map is written as {} and not as null, which
  // read_provider_models would refuse.
  Json models = Json::object();
  for (const auto& [provider, model] : c.provider_models) models[provider] = model;
  Json out = Json::object();
  // These keys are looked up under the names of kPreferenceMembers, both when the file is read
  // back and by defaults.at above, which throws for a name not written here.
  out["selectedProvider"] = enum_name(c.selected_provider);
  out["baseURL"] = c.base_url;
  out["modelName"] = c.model_name;
  out["customBaseURL"] = c.custom_base_url;
  out["providerModels"] = std::move(models);
  out["formattingStyle"] = enum_name(c.formatting_style);
  out["asrProvider"] = enum_name(c.asr_provider);
  out["openAIASRBaseURL"] = c.openai_asr_base_url;
  out["openAIASRModel"] = c.openai_asr_model;
  out["enableVolcSeedASR"] = c.enable_volc_seed_asr;
  out["enableLiveInlineTyping"] = c.enable_live_inline_typing;
  out["enableFastBypassForShortPhrases"] = c.enable_fast_bypass_for_short_phrases;
  out["stripTrailingPeriodInChatApps"] = c.strip_trailing_period_in_chat_apps;
  out["enablePanguSpacing"] = c.enable_pangu_spacing;
  out["enableWhisperAGC"] = c.enable_whisper_agc;
  out["enableAutoLearn"] = c.enable_auto_learn;
  out["enableAutoMuteDuringDictation"] = c.enable_auto_mute_during_dictation;
  out["speechLocale"] = c.speech_locale;
  out["speechLocaleExplicitlySet"] = c.speech_locale_explicitly_set;
  out["triggerKey"] = enum_name(c.trigger_key);
  out["customHotkey"] = custom_hotkey_to_json(c.custom_hotkey);
  out["triggerBehavior"] = enum_name(c.trigger_behavior);
  out["minimizeToTray"] = c.minimize_to_tray;
  out["launchAtLogin"] = c.launch_at_login;
  out["onboardingCompleted"] = c.onboarding_completed;
  out["useOfficialCloudTrial"] = c.use_official_cloud_trial;
  return out;
}

std::string preferences_file_text(const LLMConfig& config) { return json_dump(preferences_to_json(config), 2); }

}  // namespace vl::state
