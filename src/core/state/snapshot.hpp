// The read-only view of the state that the pages render: built fresh under the state lock,
// serialised compactly with its 32 members in a fixed order, and sent as "state-changed"
// or returned by get_app_snapshot.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lexicon/lexicon_store.hpp"
#include "core/state/cloud_records.hpp"
#include "core/state/history.hpp"
#include "core/state/history_view.hpp"
#include "core/state/preferences.hpp"
#include "core/state/stats.hpp"
#include "platform/state_feed.hpp"

namespace vl::state {

class AppState;

inline constexpr std::string_view kCurrentVersion = updater::kProgramVersion;
inline constexpr std::string_view kStateChangedEvent = "state-changed";

struct AppSnapshot {
  DictationPhase phase;
  LLMConfig config;
  std::shared_ptr<const HistoryView> history;  // shared with the state's cache; null = none
  // The store's shared entry texts of one revision (null = none). The revision travels after
  // the 32 members as "lexiconRevision", so a page that holds it can be sent a snapshot
  // without it.
  lexicon::LexiconJson lexicon;
  std::array<bool, 7> saved_provider_keys{};  // LLMProvider order
  bool has_volc_speech_key = false;
  bool has_own_volc_speech_key = false;
  bool has_openai_asr_override_key = false;
  bool has_effective_openai_asr_key = false;
  bool is_openai_asr_reusing_llm_key = false;
  bool mic_available = false;
  bool sense_voice_loaded = false;
  bool sense_voice_full_fp32 = false;
  bool sherpa_runtime_available = false;
  std::string status_banner;
  std::string sandbox_text;
  bool is_recording_shortcut = false;
  bool is_downloading_offline_model = false;
  double offline_download_progress = 0.0;
  std::string offline_download_status_text;
  std::string active_trigger_display_name;
  std::string active_trigger_compact_label;
  UsageStats stats;
  std::optional<CloudUserProfile> cloud_user;
  bool is_official_cloud_trial_active = false;
  std::string current_version{kCurrentVersion};
  std::optional<AppVersionManifest> available_update;
  bool is_checking_update = false;
  bool is_installing_update = false;
  double update_download_progress = 0.0;
  std::string update_status_text;
  std::string skipped_update_version;
  std::string sherpa_runtime_refusal;     // why an installed runtime is not loaded; empty otherwise
  std::string sense_voice_model_refusal;  // why an installed model is not taken; empty otherwise
};

// The display name and the compact label of a trigger ("右侧 Alt（推荐）" / "右 Alt"; for
// custom, "自定义快捷键 (<label>)" / the label).
std::string trigger_display_name(TriggerKey key, std::string_view custom_label);
std::string trigger_compact_label(TriggerKey key, std::string_view custom_label);

// Builds the snapshot under one hold of the state lock. Talks to no service: the keys come
// from the credential cache, the microphone from the sound server's last report, the model
// and runtime from existence tests; the history's view is reused until the history changes.
// The caller must hold neither the state lock nor the lexicon lock. Cannot fail: an
// unreadable credential counts as absent.
AppSnapshot build_snapshot(AppState& state);

// The 32 members in order, each as its compact JSON text (invalid UTF-8 replaced, NaN and
// infinities written as null), then "sherpaRuntimeRefusal", "lexiconRevision" (the revision
// of the "lexicon" member) and "senseVoiceModelRefusal"; the history's text and the lexicon's
// entry texts are the ones their caches share, so an unchanged one is the same text. The lexicon
// is given by its elements (state_feed.hpp).
// Fails only if the writer does.
std::expected<shell::StateMembers, std::string> snapshot_members(const AppSnapshot& snapshot);

// Appends the compact JSON text (the members above, in order) to `out`. Invalid UTF-8 is
// replaced, NaN and infinities are written as null; fails only if the writer does. With
// `known_lexicon_revision` equal to the snapshot's, the "lexicon" member is left out: the
// reader already holds that very list.
std::expected<void, std::string> serialize_snapshot(const AppSnapshot& snapshot, std::string& out,
                                                    std::optional<std::uint64_t> known_lexicon_revision = {});

// Builds, serialises and emits the snapshot as the state event "state-changed" (each page
// is sent what changed since the last it was sent, state_feed.hpp) to every web view, holding
// the app-handle lock throughout so emissions never interleave. Does nothing (and takes no
// state lock) before the shell's handle is stored. Any thread holding no state lock.
void emit_state_changed(AppState& state);

}  // namespace vl::state
