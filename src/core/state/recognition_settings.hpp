// The record the speech engine reads at the start of each dictation instead of the
// preferences and the credential store, rebuilt whenever one of its inputs may have changed;
// and the status banner, the one line the main panel shows at its top.
#pragma once

#include <string>

#include "common/settings_enums.hpp"
#include "core/state/preferences.hpp"

namespace vl::state {

class AppState;

struct RecognitionSettings {
  std::string volc_speech_key;
  std::string cloud_jwt;
  std::string openai_asr_base_url{kOpenaiDefaultBaseUrl};
  std::string openai_asr_model{kDefaultOpenaiAsrModel};
  std::string openai_asr_key;
  std::string speech_locale = "auto";
  bool use_cloud_channel = false;
  bool enable_whisper_agc = true;
  AsrProvider asr_provider = AsrProvider::volcSeedASR;
  bool operator==(const RecognitionSettings&) const = default;
};

// Rebuilds the record from the preferences (copied under the state lock) and the credential
// store (read with no lock held) and swaps it in whole. Never emits, never fails. Any thread;
// the caller must hold no state lock.
void refresh_recognition_settings(AppState& state);

// The preferences' useOfficialCloudTrial is on and a cloud token is stored. Takes the state
// lock itself: the caller must not hold it.
bool cloud_channel_active(AppState& state);

// Replaces the banner ("" clears it) under the state lock, releases it, then emits
// "state-changed". The latest text always wins, whatever stood before; the same text twice
// emits twice. Any thread holding no state lock.
// The banner text is cut (at a character boundary, with "…") beyond this many bytes.
inline constexpr std::size_t kMaxBannerBytes = 2048;
void set_status_banner(AppState& state, std::string text);
// `text` cut as the banner cuts it, for a writer that sets the banner and another text under
// the same hold of the state lock.
std::string bounded_banner_text(std::string text);
void set_status_banner_text(AppState& state, std::string_view text);

}  // namespace vl::state
