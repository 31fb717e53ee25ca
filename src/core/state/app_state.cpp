#include "core/state/app_state.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <sys/stat.h>

#include "common/owner_only.hpp"
#include "core/state/credentials.hpp"
#include "core/state/file_saves.hpp"
#include "core/state/hotkey_config.hpp"
#include "core/state/persistence.hpp"
#include "core/state/recognition_settings.hpp"
#include "core/state/snapshot.hpp"

namespace vl::state {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> program_credential_targets() {
  std::vector<std::string> targets;
  for (std::string_view key : kAllCredentialKeys) targets.push_back(credential_target(key));
  return targets;
}

std::string keyring_unreadable_text(std::string_view failure) {
  return std::string(kKeyringUnreadableBanner) + std::string(failure);
}

// The keys arrived late, changed in the keyring, or could not be read (any more): the
// recognition settings take up what the cache holds now and the pages learn about it. Runs
// on the cache's loader thread, holding nothing.
void on_credentials_loaded(const std::weak_ptr<AppState>& weak, const CredentialCache::LoadResult& result) {
  auto state = weak.lock();
  if (!state) return;
  bool changed = result.has_value();
  refresh_recognition_settings(*state);
  {
    auto inner = state->inner.lock();
    std::string& banner = inner->status_banner;
    const bool ours = banner.starts_with(kKeyringUnreadableBanner);
    if (result && ours) {
      banner.clear();
    } else if (!result && (banner.empty() || ours)) {
      std::string text = keyring_unreadable_text(result.error());
      changed = changed || text != banner;
      banner = std::move(text);
    }
  }
  if (changed) emit_state_changed(*state);
}

}  // namespace

std::shared_ptr<AppState> AppState::create(platform::Platform platform, StateOptions options) {
  std::shared_ptr<AppState> state(new AppState());
  state->platform = std::move(platform);
  if (state->platform.credentials) {
    state->credential_cache = std::make_shared<CredentialCache>(
        state->platform.credentials, program_credential_targets(), options.credential_cache);
    state->platform.credentials = state->credential_cache;
  }
  state->model_presence = std::move(options.model_presence);
  state->cloud_base_url = std::move(options.cloud_base_url);

  // Without a known settings folder the working directory still gives a usable place.
  std::optional<fs::path> roaming;
  if (state->platform.folders) roaming = state->platform.folders->roaming_data();
  state->data_dir = roaming.value_or(fs::path(".")) / kDataFolderName;
  // Only the user may look into the folder (the files inside are 0600 as well). A failure
  // shows up in the reads and writes.
  std::error_code ec;
  fs::create_directories(state->data_dir.parent_path(), ec);
  ::mkdir(state->data_dir.c_str(), 0700);
  state->config_path = state->data_dir / "config.json";
  state->history_path = state->data_dir / "history.json";
  // Another account that may change the folder chose what is in it: nothing there is read
  // (its addresses would receive the user's recordings and texts), and every save refuses it
  // (write_file_atomic). The program runs on defaults and the user learns why nothing stays.
  std::string folder_banner;
  if (auto own = owner_only_folder(fs::absolute(state->data_dir, ec)); !own)
    folder_banner = fmt::format("{}{}，其他用户可借此篡改这些文件", kDataFolderRefusedBanner, own.error());
  const bool folder_ours = folder_banner.empty();

  LLMConfig preferences = default_preferences();
  std::vector<DictationRecord> history;
  state->lexicon = std::make_shared<lexicon::LexiconStore>(state->data_dir / "lexicon.json");
  report_saves(state);
  std::string banner = std::move(folder_banner);
  if (folder_ours) {
    preferences = load_preferences(state->config_path, state->data_dir / kConfigBackupName, &state->config_save_mutex);
    history = load_history(state->history_path, state->data_dir / kHistoryBackupName, &state->history_save_mutex);
    lexicon::load_lexicon(*state->lexicon);
    // A file that could not be read is neither shown nor replaced: the user must hear of it
    // now, not at the first change that cannot be saved.
    banner = unreadable_file_banner(*state);
  } else {
    state->lexicon->replace_entries(lexicon::default_lexicon_entries());
  }

  auto shared = std::make_shared<EngineShared>();
  shared->recognition_settings = std::make_shared<Guarded<RecognitionSettings>>();
  shared->recording = std::make_shared<RecordingSlot>();
  shared->volc = volc::make_volc_stream_context(build_prewarm_client());
  shared->transcription_client = build_transcription_client();
  shared->sense_voice = std::make_shared<Guarded<std::shared_ptr<sense_voice::SherpaRuntime>>>();
  shared->sense_voice_loaded = std::make_shared<std::atomic<bool>>(false);
  shared->sense_voice_full_fp32 = std::make_shared<std::atomic<bool>>(false);
  shared->live_text_callback = std::make_shared<Guarded<LiveTextCallback>>();
  shared->notice_callback = std::make_shared<Guarded<NoticeCallback>>();
  shared->failure_callback = std::make_shared<Guarded<FailureCallback>>();
  shared->capture_lost_callback = std::make_shared<Guarded<NoticeCallback>>();
  shared->recognition_lost_callback = std::make_shared<Guarded<NoticeCallback>>();
  shared->task_stop_flag = std::make_shared<Guarded<std::shared_ptr<std::atomic<bool>>>>();
  shared->mic_wake_tx = std::make_shared<Guarded<std::optional<engine::MicWakeSender>>>();

  auto channel = engine::make_mic_wake_channel();
  *shared->mic_wake_tx->lock() = channel.sender;
  engine::MicStreamHooks hooks;
  if (options.mic_stream_hooks) hooks = options.mic_stream_hooks(shared);
  if (!hooks.is_recording) {
    hooks.is_recording = [recording = shared->recording] {
      std::lock_guard lock(recording->mutex);
      return recording->state.recording;
    };
  }
  // The thread keeps its own references (hooks capture what they need); it is never joined.
  engine::start_mic_thread(std::move(channel.receiver),
                           [hooks = std::move(hooks), timing = options.mic_timing](engine::MicWakeReceiver rx) {
                             engine::mic_capture_loop(std::move(rx), hooks, timing);
                           });
  state->engine = std::move(shared);

  state->llm_clients = std::make_shared<LlmClients>(build_llm_clients());
  state->model_download = std::make_shared<ModelDownloadFlags>();
  state->auto_mute = std::make_shared<AutoMuteState>(state->platform.audio,
                                                     folder_ours ? state->data_dir / kMuteDebtName : fs::path());
  if (folder_ours) state->accessibility_note = state->data_dir / kAccessibilityNoteName;
  state->pill_overlay = std::make_shared<PillOverlayState>();
  state->pill_overlay->desktop = injector::desktop_from(state->platform);
  {
    auto inner = state->inner.lock();
    inner->preferences = std::move(preferences);
    inner->history = std::move(history);
    // The lexicon's first save may have told of its failure already.
    if (!banner.empty()) inner->status_banner = bounded_banner_text(std::move(banner));
  }
  state->is_recording = std::make_shared<std::atomic<bool>>(false);
  state->is_finishing = std::make_shared<std::atomic<bool>>(false);
  state->dictation_generation = std::make_shared<Guarded<uint64_t>>(0);
  state->dictation_services.replace(std::make_shared<const DictationServices>());

  if (state->credential_cache) {
    state->credential_cache->set_on_loaded(
        [weak = std::weak_ptr<AppState>(state)](const CredentialCache::LoadResult& result) {
          on_credentials_loaded(weak, result);
        });
    auto first = state->credential_cache->start_loading();
    if (first && !*first) state->inner.lock()->status_banner = keyring_unreadable_text(first->error());
  }
  refresh_recognition_settings(*state);
  apply_hotkey_config(*state);
  return state;
}

void follow_microphone(const std::shared_ptr<AppState>& state, boost::asio::any_io_executor executor) {
  if (!state->platform.audio) return;
  std::weak_ptr<AppState> weak = state;
  state->platform.audio->on_capture_device_change([weak, executor] {
    boost::asio::post(executor, [weak] {
      if (auto s = weak.lock()) emit_state_changed(*s);
    });
  });
}

}  // namespace vl::state
