/*
 * Turns the application state into what the pages display. build_snapshot copies the state and
 * derives flags from credentials, models and devices; snapshot_members writes each value as a
 * separate JSON text; then either serialize_snapshot joins them into one string or
 * emit_state_changed hands them to the shell. History and lexicon texts are shared by pointer
 * along the whole path rather than written again. Locks nest in one order: app handle, state,
 * history view.
 */
#include "core/state/snapshot.hpp"

#include <exception>

#include "core/state/app_state.hpp"
#include "core/state/credentials.hpp"

namespace vl::state {

namespace {

// One row per preset key, picked by the numeric value of TriggerKey, so the rows of the table
// below must change together with that enum.
struct TriggerLabels {
  std::string_view display;
  std::string_view compact;
};

// TriggerKey order; custom is built from the combination's label.
constexpr std::array<TriggerLabels, 10> kPresetLabels{{
    {"右侧 Alt（推荐）", "右 Alt"},
    {"右侧 Ctrl", "右 Ctrl"},
    {"左侧 Alt", "左 Alt"},
    {"左侧 Ctrl", "左 Ctrl"},
    {"右侧 Shift", "右 Shift"},
    {"Alt + Space", "Alt + Space"},
    {"Ctrl + Space", "Ctrl + Space"},
    {"左侧 Shift", "左 Shift"},
    {"Caps Lock", "Caps Lock"},
    {"F2 功能键", "F2"},
}};

}  // namespace

// The custom key has to return first: it has no row in the table, and its value would index past
// the presets.
std::string trigger_display_name(TriggerKey key, std::string_view custom_label) {
  if (key == TriggerKey::custom) return "自定义快捷键 (" + std::string(custom_label) + ")";
  return std::string(kPresetLabels[static_cast<std::size_t>(key)].display);
}

std::string trigger_compact_label(TriggerKey key, std::string_view custom_label) {
  if (key == TriggerKey::custom) return std::string(custom_label);
  return std::string(kPresetLabels[static_cast<std::size_t>(key)].compact);
}

// Fills the snapshot from four kinds of source: the locked state, the credential store, the
// engine's atomics and the platform probes. Only whether a key is stored is recorded, not its
// text.
AppSnapshot build_snapshot(AppState& state) {
  AppSnapshot s;
  auto& store = *state.platform.credentials;
  // Held until the function returns. `prefs` below is a reference into the locked record, so
  // releasing the lock earlier would leave it open to changes by other threads.
  auto inner = state.inner.lock();
  const LLMConfig& prefs = inner->preferences;

  for (std::size_t i = 0; i < kProviderCredentialKeys.size(); ++i)
    s.saved_provider_keys[i] = !read_credential(store, kProviderCredentialKeys[i]).empty();
  s.has_volc_speech_key = !read_credential(store, kVolcSpeechKey).empty();
  s.has_own_volc_speech_key = s.has_volc_speech_key;
  s.has_openai_asr_override_key = !read_credential(store, kOpenaiAsrKey).empty();
  // True only when the provider key really stands in: no separate speech key, a base URL that is
  // not Groq's, and a stored OpenAI key. Storing a separate speech key turns this off even though
  // the OpenAI key remains.
  s.is_openai_asr_reusing_llm_key =
      !s.has_openai_asr_override_key && !is_groq_url(prefs.openai_asr_base_url) &&
      s.saved_provider_keys[static_cast<std::size_t>(LLMProvider::openai)];
  // A local endpoint counts as ready without any key.
  s.has_effective_openai_asr_key = !resolve_openai_asr_key(store, prefs.openai_asr_base_url).empty() ||
                                   is_local_endpoint(prefs.openai_asr_base_url);

  s.active_trigger_display_name = trigger_display_name(prefs.trigger_key, prefs.custom_hotkey.label);
  s.active_trigger_compact_label = trigger_compact_label(prefs.trigger_key, prefs.custom_hotkey.label);
  {
    // Takes the history view's lock inside the state lock, so code holding the view must not then
    // ask for the state. The result goes back into the cache, which lets the next call reuse it
    // while the history is unchanged.
    auto cached = state.history_view.lock();
    *cached = current_history_view(*cached, inner->history);
    s.history = *cached;
  }
  // Taken from the same view as the list, so the figures and the entries shown belong together.
  // The view is dereferenced unchecked and must not be null here.
  s.stats = s.history->stats;

  s.config = prefs;
  s.phase = inner->phase;
  if (state.lexicon) s.lexicon = state.lexicon->json();

  s.mic_available = state.platform.audio && state.platform.audio->has_default_capture_device();
  // The probes are optional: one that is not set is skipped, and its model or runtime counts as
  // absent.
  std::optional<SenseVoiceModelInfo> model;
  if (state.model_presence.find_sense_voice_model) model = state.model_presence.find_sense_voice_model();
  bool loaded = state.engine->sense_voice_loaded->load();
  bool full_fp32 = state.engine->sense_voice_full_fp32->load();
  // A model that was merely found reports as loaded too, so the flag can be true before the engine
  // has loaded anything.
  s.sense_voice_loaded = loaded || model.has_value();
  s.sense_voice_full_fp32 = full_fp32 || (model && model->is_fp32);
  s.sherpa_runtime_available =
      state.model_presence.find_sherpa_runtime_dir && state.model_presence.find_sherpa_runtime_dir().has_value();
  // Asked only when no runtime was found, so a usable runtime leaves the reason empty; the model's
  // reason below follows the same rule.
  if (!s.sherpa_runtime_available && state.model_presence.sherpa_runtime_refusal)
    s.sherpa_runtime_refusal = state.model_presence.sherpa_runtime_refusal();
  if (!model && state.model_presence.sense_voice_model_refusal)
    s.sense_voice_model_refusal = state.model_presence.sense_voice_model_refusal();

  s.status_banner = inner->status_banner;
  s.sandbox_text = inner->sandbox_text;
  s.is_recording_shortcut = inner->is_recording_shortcut;
  s.is_downloading_offline_model = state.model_download->downloading.load();
  s.offline_download_progress = inner->offline_download_progress;
  s.offline_download_status_text = inner->offline_download_status_text;
  s.cloud_user = inner->cloud_user;
  // The same test as cloud_channel_active, written out because that function takes the state lock,
  // which is already held here.
  s.is_official_cloud_trial_active =
      prefs.use_official_cloud_trial && !read_credential(store, kCloudJwtKey).empty();
  s.available_update = inner->available_update;
  s.is_checking_update = inner->is_checking_update;
  s.is_installing_update = inner->is_installing_update;
  s.update_download_progress = inner->update_download_progress;
  s.update_status_text = inner->update_status_text;
  s.skipped_update_version = inner->skipped_update_version;
  return s;
}

// Builds the list in sending order. The try spans the whole body, so an exception from any
// conversion becomes the error text and no partial list gets out.
std::expected<shell::StateMembers, std::string> snapshot_members(const AppSnapshot& s) {
  try {
    shell::StateMembers m;
    // The 32 ordered members plus the three that follow them.
    m.reserve(35);
    auto add = [&m](std::string_view key, const Json& value) {
      m.push_back({key, std::make_shared<const std::string>(json_dump(value))});
    };
    // Array positions become provider names, which relies on the key array and the enum's names
    // sharing one order.
    Json keys = Json::object();
    for (std::size_t i = 0; i < s.saved_provider_keys.size(); ++i)
      keys[std::string(EnumNames<LLMProvider>::names[i])] = s.saved_provider_keys[i];

    add("phase", phase_to_json(s.phase));
    add("config", preferences_to_json(s.config));
    // The history's text is made once per change of the history and shared with its view,
    // so every snapshot until the next change carries the very same text.
    m.push_back({"history", s.history ? std::shared_ptr<const std::string>(s.history, &s.history->json)
                                      : std::make_shared<const std::string>("[]")});
    // The lexicon's entries are texts shared with the store's cache: a page that holds an
    // earlier lexicon is sent only the entries that changed.
    static const auto no_entries = std::make_shared<const lexicon::SharedTexts>();
    // Carries elements instead of a text, hence the null. The static empty list gives every
    // snapshot without a lexicon the same pointer, just as an unchanged lexicon would.
    m.push_back({"lexicon", nullptr, s.lexicon.elements ? s.lexicon.elements : no_entries});
    add("savedProviderKeys", keys);
    add("hasVolcSpeechKey", s.has_volc_speech_key);
    add("hasOwnVolcSpeechKey", s.has_own_volc_speech_key);
    add("hasOpenaiAsrOverrideKey", s.has_openai_asr_override_key);
    add("hasEffectiveOpenaiAsrKey", s.has_effective_openai_asr_key);
    add("isOpenaiAsrReusingLlmKey", s.is_openai_asr_reusing_llm_key);
    add("micAvailable", s.mic_available);
    add("senseVoiceLoaded", s.sense_voice_loaded);
    add("senseVoiceFullFp32", s.sense_voice_full_fp32);
    add("sherpaRuntimeAvailable", s.sherpa_runtime_available);
    add("statusBanner", s.status_banner);
    add("sandboxText", s.sandbox_text);
    add("isRecordingShortcut", s.is_recording_shortcut);
    add("isDownloadingOfflineModel", s.is_downloading_offline_model);
    add("offlineDownloadProgress", s.offline_download_progress);
    add("offlineDownloadStatusText", s.offline_download_status_text);
    add("activeTriggerDisplayName", s.active_trigger_display_name);
    add("activeTriggerCompactLabel", s.active_trigger_compact_label);
    add("stats", usage_stats_to_json(s.stats));
    // An absent profile is written as null rather than left out, so the member list keeps its
    // shape; availableUpdate does likewise.
    add("cloudUser", s.cloud_user ? cloud_user_to_json(*s.cloud_user) : Json(nullptr));
    add("isOfficialCloudTrialActive", s.is_official_cloud_trial_active);
    add("currentVersion", s.current_version);
    add("availableUpdate", s.available_update ? version_manifest_to_json(*s.available_update) : Json(nullptr));
    add("isCheckingUpdate", s.is_checking_update);
    add("isInstallingUpdate", s.is_installing_update);
    add("updateDownloadProgress", s.update_download_progress);
    add("updateStatusText", s.update_status_text);
    add("skippedUpdateVersion", s.skipped_update_version);
    add("sherpaRuntimeRefusal", s.sherpa_runtime_refusal);
    add("lexiconRevision", s.lexicon.revision);
    add("senseVoiceModelRefusal", s.sense_voice_model_refusal);
    return m;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// On failure `out` is untouched, because the members are complete before anything is appended.
std::expected<void, std::string> serialize_snapshot(const AppSnapshot& snapshot, std::string& out,
                                                    std::optional<std::uint64_t> known_lexicon_revision) {
  auto members = snapshot_members(snapshot);
  if (!members) return std::unexpected(std::move(members.error()));
  // An empty optional equals no revision, not even 0, so a reader that names none gets the full
  // list. lexiconRevision stays in either way.
  if (known_lexicon_revision == snapshot.lexicon.revision)
    std::erase_if(*members, [](const shell::StateMember& m) { return m.key == "lexicon"; });
  shell::append_state_members(out, *members);
  return {};
}

void emit_state_changed(AppState& state) {
  // Held to the end of the function, across building and sending, so a later emit cannot overtake
  // this one with an older snapshot.
  auto handle = state.app_handle.lock();
  if (!*handle) return;
  auto members = snapshot_members(build_snapshot(state));
  // A snapshot that cannot be written is dropped without a report, and nothing is sent.
  if (!members) return;
  (*handle)->emit_state(kStateChangedEvent, std::move(*members));
}

}  // namespace vl::state
