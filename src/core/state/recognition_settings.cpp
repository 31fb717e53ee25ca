/*
 * Gathers what the speech engine needs from the preferences and the credential store into one
 * record, and sets the status banner. A refresh fills a local RecognitionSettings and hands it
 * over whole; a banner is cut to size, stored, then announced to the pages. The state lock is held
 * for single statements only, so it is free again before the credential reads and the emit.
 */
#include "core/state/recognition_settings.hpp"

#include "common/json.hpp"
#include "core/state/app_state.hpp"
#include "core/state/credentials.hpp"
#include "core/state/snapshot.hpp"

namespace vl::state {

bool cloud_channel_active(AppState& state) {
  bool enabled = state.inner.lock()->preferences.use_official_cloud_trial;
  return enabled && !read_credential(*state.platform.credentials, kCloudJwtKey).empty();
}

void refresh_recognition_settings(AppState& state) {
  // Held from the copy to the replace, so a refresh that read older inputs cannot land after one
  // that read newer ones.
  std::lock_guard serial(state.recognition_refresh_mutex);
  LLMConfig prefs = state.inner.lock()->preferences;
  auto& store = *state.platform.credentials;
  RecognitionSettings next;
  next.volc_speech_key = read_volc_speech_key(store);
  next.cloud_jwt = read_credential(store, kCloudJwtKey);
  next.use_cloud_channel = cloud_channel_active(state);
  // Must come before the next line, which moves the base URL out of the copy.
  next.openai_asr_key = resolve_openai_asr_key(store, prefs.openai_asr_base_url);
  next.openai_asr_base_url = std::move(prefs.openai_asr_base_url);
  next.openai_asr_model = std::move(prefs.openai_asr_model);
  next.speech_locale = std::move(prefs.speech_locale);
  next.enable_whisper_agc = prefs.enable_whisper_agc;
  next.asr_provider = prefs.asr_provider;
  state.engine->recognition_settings->replace(std::move(next));
}

std::string bounded_banner_text(std::string text) {
  // Banners often carry a peer's error text; none of them needs more than a few lines.
  if (text.size() > kMaxBannerBytes) text = clip_outside_text(text, kMaxBannerBytes);
  return text;
}

void set_status_banner(AppState& state, std::string text) {
  text = bounded_banner_text(std::move(text));
  // After the swap the old text sits in the parameter, so it is freed once the lock is released.
  std::swap(state.inner.lock()->status_banner, text);
  emit_state_changed(state);
}

void set_status_banner_text(AppState& state, std::string_view text) { set_status_banner(state, std::string(text)); }

}  // namespace vl::state
