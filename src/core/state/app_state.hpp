// The one shared application state: the data folder and its files, the main state record
// behind the state lock, the lexicon, the engine's shared records, the shared HTTP clients,
// the download, mute and pill records, the recording flags and the application-handle slot.
// Built once at start-up by AppState::create; everything else reaches the program's mutable
// data through it.
//
// Lock order: app_handle before inner (the state lock) before the lexicon's lock; a file's
// save lock before inner (a save copies under it, and its report sets the banner). Never
// emit, save, or call a callback while holding inner; the engine's record locks are leaves.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine/mic_thread.hpp"
#include "audio/engine/recording_state.hpp"
#include "audio/volc_asr/volc_stream.hpp"
#include "common/fs.hpp"
#include "common/guarded.hpp"
#include "core/cloud/cloud_client.hpp"
#include "common/http_clients.hpp"
#include "core/lexicon/lexicon_store.hpp"
#include "core/state/cloud_records.hpp"
#include "core/state/credential_cache.hpp"
#include "core/state/dictation_services.hpp"
#include "core/state/history.hpp"
#include "core/state/history_view.hpp"
#include "core/state/preferences.hpp"
#include "core/state/recognition_settings.hpp"
#include "platform/platform.hpp"
#include "platform/app_handle.hpp"
#include "system/injector/pill.hpp"

namespace vl::sense_voice {
class SherpaRuntime;  // the loaded local recogniser
}
namespace vl::injector {
struct InjectorState;  // live typing of the running dictation
}

namespace vl::state {

inline constexpr std::string_view kDataFolderName = "Vocalith";
inline constexpr std::string_view kConfigBackupName = "config.corrupt.bak.json";
inline constexpr std::string_view kHistoryBackupName = "history.corrupt.bak.json";
// The output a dictation muted, written down until it is unmuted again.
inline constexpr std::string_view kMuteDebtName = "muted-output.txt";
// Written while the session's accessibility status is on because the program switched it on
// (lib/accessibility_switch.hpp), so that a run ending before its put-back leaves it to the next.
inline constexpr std::string_view kAccessibilityNoteName = "accessibility-on.txt";

// The two atomic flags of the offline model download.
struct ModelDownloadFlags {
  std::atomic<bool> downloading{false};
  std::atomic<bool> cancel_requested{false};
};

// What the program owes the default output: set while it has muted a device for a dictation,
// with that device's own name, so the unmute reaches the same device even when the default
// moved meanwhile, and never a device the user had muted.
struct AutoMuteRecord {
  bool muted = false;
  std::string sink;
};

// The debt behind its own lock, held across the mute and unmute calls so a start and an end
// never interleave. When the last holder lets go with the debt set, the output is unmuted,
// so a crash-free exit never leaves the user's sound off. The debt is also written down (the
// output's name in `debt_file`) before the output is muted and removed once it is paid, so
// that a run that ends without paying it (a crash, a kill) leaves it to the next start.
class AutoMuteState {
 public:
  explicit AutoMuteState(std::shared_ptr<platform::AudioDevices> audio, std::filesystem::path debt_file = {})
      : audio_(std::move(audio)), debt_file_(std::move(debt_file)) {}
  ~AutoMuteState() { restore_output_mute(); }
  AutoMuteState(const AutoMuteState&) = delete;
  AutoMuteState& operator=(const AutoMuteState&) = delete;

  Guarded<AutoMuteRecord>& muted() { return muted_; }
  // The start's auto-mute: when no debt stands, reads the default output; when it is not
  // muted, writes the debt down, mutes it by name and records the debt. A debt that stands
  // is never replaced, and an output the user muted is left alone (no debt). Blocks briefly
  // on the sound server.
  void auto_mute();
  // Pays the debt: clears it, unmutes the device that was muted and crosses the written debt
  // out; a failed unmute is not retried. Nothing when no debt stands.
  void restore_output_mute();
  // The quit's unmute: pays the debt and refuses every later mute, so a start still on its
  // way when the quit began never leaves the output muted behind the ended process. A mute
  // under way that has not muted yet stops short; one that has finishes first and is undone
  // here. Any thread; blocks on the sound server.
  void close_for_quit();
  // At start-up: a debt that an earlier run left written down is paid when its output is
  // still muted; one whose output cannot be found now is kept for a later start. Blocks
  // briefly on the sound server.
  void settle_left_debt();

 private:
  std::shared_ptr<platform::AudioDevices> audio_;
  std::filesystem::path debt_file_;
  Guarded<AutoMuteRecord> muted_;
  bool closed_ = false;                // under muted_'s lock
  std::atomic<bool> closing_{false};  // set before close_for_quit waits for the lock
};

// The pill overlay's shared state: visibility, target and current position, the handle
// through which its show and hide find the window "pill" (stored once by the setup
// handler) and the stop flag of its caret-following threads.
using PillOverlayState = injector::PillOverlay;

// Whether the local model and its runtime are installed, as the model-location code finds
// them. Empty functions mean "not installed" (what tests and a build without that code see).
struct SenseVoiceModelInfo {
  std::filesystem::path dir;
  bool is_fp32 = false;
};
struct ModelPresence {
  std::function<std::optional<SenseVoiceModelInfo>()> find_sense_voice_model;
  std::function<std::optional<std::filesystem::path>()> find_sherpa_runtime_dir;
  // When find_sherpa_runtime_dir found none: the user's text of why an installed runtime was
  // refused (another account could change it), or empty when none is installed.
  std::function<std::string()> sherpa_runtime_refusal;
  // When find_sense_voice_model found none: the user's text of why an installed model was
  // refused (another account could change it), or empty when none is installed.
  std::function<std::string()> sense_voice_model_refusal;
};

using LiveTextCallback = std::shared_ptr<std::function<void(const std::string& text, bool definite)>>;
using NoticeCallback = std::shared_ptr<std::function<void(const std::string& message)>>;
using FailureCallback = std::shared_ptr<std::function<void(const std::string& message)>>;

// The dictation engine's shared records; each member is shared on its own so a thread or
// task can keep just the part it needs. Every lock here is a leaf.
struct EngineShared {
  std::shared_ptr<Guarded<RecognitionSettings>> recognition_settings;
  std::shared_ptr<RecordingSlot> recording;
  std::shared_ptr<volc::VolcStreamContext> volc;
  std::shared_ptr<HttpClient> transcription_client;
  std::shared_ptr<Guarded<std::shared_ptr<sense_voice::SherpaRuntime>>> sense_voice;
  std::shared_ptr<std::atomic<bool>> sense_voice_loaded;
  std::shared_ptr<std::atomic<bool>> sense_voice_full_fp32;
  // Copy the callable out of its slot, release the lock, then call.
  std::shared_ptr<Guarded<LiveTextCallback>> live_text_callback;
  std::shared_ptr<Guarded<NoticeCallback>> notice_callback;
  std::shared_ptr<Guarded<FailureCallback>> failure_callback;
  // The capture stream ended under a recording dictation (sound server or microphone gone);
  // called on the capture backend's thread, so it only starts what must follow.
  std::shared_ptr<Guarded<NoticeCallback>> capture_lost_callback;
  // The streaming recognition failed with no local recogniser to take over: nothing will
  // recognise the rest, so what must follow starts here (the reason is in the record too).
  std::shared_ptr<Guarded<NoticeCallback>> recognition_lost_callback;
  std::shared_ptr<Guarded<std::shared_ptr<std::atomic<bool>>>> task_stop_flag;
  std::shared_ptr<Guarded<std::optional<engine::MicWakeSender>>> mic_wake_tx;
};

// The main state record, behind the state lock (AppState::inner).
struct AppStateInner {
  LLMConfig preferences;
  std::vector<DictationRecord> history;  // newest first
  std::string status_banner;             // "" = no banner
  // The failed-save banner of each file still owed a save (config.json, history.json,
  // lexicon.json in that order; "" once saved): what the banner tells again when another
  // file's failure is mended first.
  std::array<std::string, 3> unsaved_file_banners;
  std::string sandbox_text;
  std::string sandbox_base_text;  // sandbox text when the running sandbox dictation started
  bool sandbox_dictation = false;
  std::string offline_download_status_text;
  double offline_download_progress = 0.0;
  SessionContext context;
  std::string update_status_text;
  std::string skipped_update_version;
  double update_download_progress = 0.0;
  bool is_checking_update = false;
  bool is_installing_update = false;
  std::optional<CloudUserProfile> cloud_user;
  std::optional<AppVersionManifest> available_update;
  DictationPhase phase = PhaseIdle{};
  DictationMode dictation_mode = DictationMode::dictate;
  bool is_recording_shortcut = false;
  std::shared_ptr<injector::InjectorState> live_typing;  // the running dictation's handle
  // The finishing dictation's record as far as it is known, until the finish puts it into
  // the history (or the quit does, when the finish cannot end first).
  std::optional<DictationRecord> unfinished_record;
};

// What a caller may vary about construction; the defaults are the program's.
struct StateOptions {
  ModelPresence model_presence;
  // Builds the microphone thread's stream hooks from the shared records it may use; empty
  // means a thread that only waits for wake messages.
  std::function<engine::MicStreamHooks(const std::shared_ptr<EngineShared>&)> mic_stream_hooks;
  engine::MicLoopTiming mic_timing;
  CredentialCacheOptions credential_cache;
  // The cloud account service's origin (scheme and host, no trailing slash).
  std::string cloud_base_url{cloud::kDefaultCloudBaseUrl};
};

// The banner shown while the keyring cannot be read; cleared by the reload that succeeds.
inline constexpr std::string_view kKeyringUnreadableBanner = "⚠️ 暂时无法读取系统密钥环中已保存的 API Key：";
// The start-up banner when another account could change the data folder: nothing in it is
// read and no save writes into it; the reason follows.
inline constexpr std::string_view kDataFolderRefusedBanner = "⚠️ 设置、历史记录和词库这次既不读取也不保存，已改用默认设置：";

class AppState {
 public:
  // Builds the state: data folder, config.json and history.json (with their fallbacks),
  // lexicon, engine records, microphone thread, HTTP clients; then the recognition settings
  // and the hook's trigger configuration. Emits nothing, writes no file but lexicon.json's
  // defaults, reports failures only in the banner: a file that could not be read (and so may
  // not be replaced yet), or a failed save of lexicon.json's defaults. A data folder another
  // account could change is neither read nor written (not even the muted-output note, and
  // accessibility_note stays empty): the state starts on the defaults and only the banner
  // says why. Call once, on the first thread, before the shell starts.
  // Waits at most options.credential_cache.startup_wait for the keyring: keys that arrive
  // later refresh the recognition settings and emit; a keyring that fails sets the banner.
  static std::shared_ptr<AppState> create(platform::Platform platform, StateOptions options = {});

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // platform.credentials is the credential cache below (when a store was given), so every
  // read is answered from memory.
  platform::Platform platform;
  std::shared_ptr<CredentialCache> credential_cache;
  ModelPresence model_presence;
  std::string cloud_base_url;
  std::filesystem::path data_dir;
  std::filesystem::path config_path;
  std::filesystem::path history_path;
  // Where the accessibility switch keeps its note (kAccessibilityNoteName in the data folder);
  // empty when the folder is not the user's alone.
  std::filesystem::path accessibility_note;
  lexicon::LexiconStorePtr lexicon;
  std::shared_ptr<EngineShared> engine;
  std::shared_ptr<LlmClients> llm_clients;
  std::shared_ptr<ModelDownloadFlags> model_download;
  std::shared_ptr<AutoMuteState> auto_mute;
  std::shared_ptr<PillOverlayState> pill_overlay;
  // Held while the pill is brought in line with the phase: taken before the state lock, so
  // the pill always follows the phase as it was last read, whatever order the callers that
  // changed it come in.
  std::mutex pill_order;
  Guarded<AppStateInner> inner;  // the state lock
  std::shared_ptr<std::atomic<bool>> is_recording;
  std::shared_ptr<std::atomic<bool>> is_finishing;
  // Which dictation is current: every start takes the next number; cancel, failure and the
  // finish's entry move it on too. A start still on its way compares its number under this
  // lock (a leaf) before it records, opens a session or stores a context, so a cancelled or
  // superseded start never acts on the dictation after it.
  std::shared_ptr<Guarded<uint64_t>> dictation_generation;
  // The number of the dictation whose finish began last, stored under the dictation-number
  // lock: a start of that dictation still on its way stops acting, even after the finish
  // has ended (twenty quick taps must never leave a recording nobody sees).
  std::atomic<uint64_t> finish_generation{0};
  // A stop or cancel ends every start asked for before it, whether or not that start has
  // reached the recording yet: a hold released, an Esc or a stop sent that early must end
  // its dictation, and there may be none yet to end. Every start takes the next ticket as it
  // is asked for (the page's at its hand-out, the keyboard's as its thread begins); a stop
  // covers every ticket handed out so far, and a start whose ticket is covered does not
  // begin. A keyboard start the hook handed out whose thread has not begun holds no ticket
  // yet: a stop counts those the hook counts, and each takes one of that count as it begins
  // (the hook hands them out one press at a time, so they begin in that order). All under
  // the dictation-number lock.
  uint64_t start_tickets = 0;
  uint64_t stopped_through = 0;
  uint32_t hook_starts_stopped = 0;
  // The focused window's context of the running dictation is read on a thread of its own
  // (the accessibility bus can be slow). The finish waits a little for a read still out
  // before it chooses between a dictation and a rewrite of the selection, then closes it,
  // so a later read changes nothing. Taken after dictation_generation, before inner.
  struct ContextRead {
    uint64_t generation = 0;
    bool pending = false;  // the read of this dictation has not come back
    bool closed = false;   // its finish has taken the context as it was
    // Set by a finish that waits for the read: called (without any lock held) once the read
    // has stored what it found.
    std::function<void()> wake;
  };
  Guarded<ContextRead> context_read;
  // The desktop and runtime calls of the dictation engine; filled by start-up.
  Guarded<DictationServicesPtr> dictation_services;
  // The app-handle lock: empty until the setup handler stores the shell's handle.
  Guarded<std::shared_ptr<shell::AppHandle>> app_handle;

  // Held from the copy of the data to the rename of each file, so an older copy of
  // config.json or history.json can never land after a newer one; each knows whether its
  // file is owed a save.
  SaveMutex config_save_mutex;
  SaveMutex history_save_mutex;
  // Held across a whole rebuild of the recognition settings (reads and swap), so a rebuild
  // that read older keys can never land after one that read newer ones. A leaf before inner.
  std::mutex recognition_refresh_mutex;
  // The history's snapshot view, reused until the history changes. Taken only under inner,
  // as a leaf.
  Guarded<std::shared_ptr<const HistoryView>> history_view;

 private:
  AppState() = default;
};

using AppStatePtr = std::shared_ptr<AppState>;

// The pages follow the microphone as the sound server reports it: each change of its
// presence emits "state-changed" from `executor` (never from the sound backend's thread),
// for as long as the state lives. Call once the state is built.
void follow_microphone(const std::shared_ptr<AppState>& state, boost::asio::any_io_executor executor);

}  // namespace vl::state
