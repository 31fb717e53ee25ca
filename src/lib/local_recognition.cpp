/*
 * Connects the on-device recogniser and its model download to the program's state. A shared
 * configuration slot is copied whenever a presence, a locator or a download plan is built, and
 * each of these keeps working from its own copy. The state's view of what is installed, the
 * recogniser reload and the download's validation share one verdict cache per data folder, so a
 * model judged by one of them is known to the others. A download reports progress through the
 * state, and its successful end triggers a reload, which emits the state again when done.
 */
#include "lib/local_recognition.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "audio/downloader/model_location.hpp"
#include "core/state/snapshot.hpp"
#include "platform/thread_name.hpp"

namespace vl::lib {
namespace {

// Guards config_slot, which hands out a bare reference: take this lock before calling it and keep
// it while using the reference.
std::mutex g_config_mutex;
LocalRecognitionConfig& config_slot() {
  static LocalRecognitionConfig config;
  return config;
}
// Returns a copy, made before the lock goes, so callers can read it and run its functions without
// holding the mutex.
LocalRecognitionConfig current_config() {
  std::lock_guard lock(g_config_mutex);
  return config_slot();
}

// One verdict cache per data folder, shared by the snapshot, the reloads and the download.
std::shared_ptr<sense_voice::ModelCheckCache> check_cache(const std::filesystem::path& data_dir) {
  // Guards only the map; callers use the returned cache after this lock is released. Keys compare
  // as written, so two spellings of one folder get two caches.
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::shared_ptr<sense_voice::ModelCheckCache>> caches;
  std::lock_guard lock(mutex);
  auto& cache = caches[data_dir];
  if (!cache) cache = std::make_shared<sense_voice::ModelCheckCache>(downloader::models_dir(data_dir) / "model-check.json");
  return cache;
}

std::filesystem::path exe_dir(const LocalRecognitionConfig& config) {
  return config.exe_dir.empty() ? downloader::executable_dir() : config.exe_dir;
}

// Under the state lock: the download's progress and status text; then an emission.
void show_download(state::AppState& state, double progress, const std::string& text) {
  // Bounded before the lock is taken, which keeps that work out of the locked block.
  auto shown = state::bounded_banner_text(text);
  {
    auto inner = state.inner.lock();
    inner->offline_download_progress = progress;
    inner->offline_download_status_text = std::move(shown);
  }
  state::emit_state_changed(state);
}

// Runs on the download's thread, or on the caller's when no thread could be started. On success
// the state is emitted twice: here with the final text, and again from the reload's callback.
void finish_model_download(const std::shared_ptr<state::AppState>& state, const downloader::DownloadOutcome& outcome) {
  auto shown = state::bounded_banner_text(outcome.text);
  {
    auto inner = state->inner.lock();
    // Copied here and moved on the next line; swapping the two would leave the status text with a
    // moved-from string.
    inner->offline_download_status_text = shown;
    inner->status_banner = std::move(shown);
  }
  if (outcome.success) {
    // Weak, so a reload still pending does not keep the state alive; if the state has gone, the
    // emission is skipped.
    std::weak_ptr<state::AppState> weak = state;
    reload_local_recogniser(state, [weak] {
      if (auto s = weak.lock()) state::emit_state_changed(*s);
    });
  }
  state::emit_state_changed(*state);
}

}  // namespace

// Affects only what is built afterwards: existing presences and locators, and a download under
// way, keep the configuration they copied.
void set_local_recognition_config(LocalRecognitionConfig config) {
  std::lock_guard lock(g_config_mutex);
  config_slot() = std::move(config);
}

state::ModelPresence make_model_presence(const std::filesystem::path& data_dir) {
  const auto config = current_config();
  const auto models = downloader::models_dir(data_dir);
  auto cache = check_cache(data_dir);
  const auto exe = exe_dir(config);
  state::ModelPresence presence;
  presence.find_sherpa_runtime_dir = [exe, data_dir] { return downloader::find_sherpa_runtime_dir(exe, data_dir); };
  presence.sherpa_runtime_refusal = [exe, data_dir] { return downloader::sherpa_runtime_refusal(exe, data_dir); };
  presence.sense_voice_model_refusal = [models] { return downloader::sense_voice_model_refusal(models); };
  // Only looks up a stored verdict and never runs the check command. Without a runtime, a
  // fingerprint or a verdict the model is still reported; only a stored verdict other than usable
  // hides it.
  presence.find_sense_voice_model = [models, cache, exe, data_dir]() -> std::optional<state::SenseVoiceModelInfo> {
    auto files = downloader::find_sense_voice_model(models);
    if (!files) return std::nullopt;
    if (auto runtime = downloader::find_sherpa_runtime_dir(exe, data_dir)) {
      auto fingerprint = sense_voice::model_fingerprint(*files, *runtime);
      // A model whose check in this run learned nothing is not offered as installed either,
      // so the download stays on offer: its next try checks the kept model first.
      auto verdict = fingerprint ? cache->verdict(*fingerprint) : std::nullopt;
      if (verdict && *verdict != sense_voice::ModelVerdict::usable) return std::nullopt;
    }
    return state::SenseVoiceModelInfo{files->model.parent_path(), files->is_fp32};
  };
  return presence;
}

sense_voice::RuntimeLocator make_runtime_locator(const std::filesystem::path& data_dir) {
  const auto config = current_config();
  const auto models = downloader::models_dir(data_dir);
  auto cache = check_cache(data_dir);
  const auto exe = exe_dir(config);
  sense_voice::RuntimeLocator locator;
  locator.find_model = [models] { return downloader::find_sense_voice_model(models); };
  locator.find_runtime = [exe, data_dir] { return downloader::find_sherpa_runtime_dir(exe, data_dir); };
  // Unlike the presence's lookup, this goes through the full check with the configured command.
  locator.model_usable = [cache, command = config.check_command](const sense_voice::SenseVoiceModelFiles& files,
                                                                  const std::filesystem::path& runtime) {
    return sense_voice::checked_sense_voice_model(files, runtime, *cache, command) == sense_voice::ModelVerdict::usable;
  };
  return locator;
}

void reload_local_recogniser(const std::shared_ptr<state::AppState>& state, std::function<void()> done) {
  // The temporary guard lasts to the end of this statement, so the locale is copied while the
  // settings are still locked.
  const std::string locale = state->engine->recognition_settings->lock()->speech_locale;
  sense_voice::ReloadTargets targets{state->engine->sense_voice, state->engine->sense_voice_loaded,
                                     state->engine->sense_voice_full_fp32};
  sense_voice::reload_sense_voice(std::move(targets), sense_voice::sense_voice_language(locale),
                                  make_runtime_locator(state->data_dir), std::move(done));
}

void start_offline_model_download(const std::shared_ptr<state::AppState>& state) {
  auto flags = state->model_download;
  if (flags->downloading.load()) return;
  show_download(*state, 0.01, "正在初始化 886MB 离线满血包下载…");
  // The exchange decides which of two racing calls goes on; the load above merely turns away calls
  // made while a download is already running.
  if (flags->downloading.exchange(true)) return;
  // Reset only by the call that won the exchange, so a rejected call cannot wipe out a cancel
  // meant for the running download.
  flags->cancel_requested.store(false);

  const auto config = current_config();
  downloader::DownloadPlan plan;
  plan.models = downloader::models_dir(state->data_dir);
  plan.sources = config.download_sources;
  plan.total_timeout = config.download_timeout;
  // The installed and the downloaded model pass the check a reload makes, sharing its verdicts.
  plan.validate = [config, data_dir = state->data_dir](const sense_voice::SenseVoiceModelFiles& files) {
    auto runtime = downloader::find_sherpa_runtime_dir(exe_dir(config), data_dir);
    if (!runtime) return sense_voice::ModelVerdict::broken;  // nothing here could load it
    return sense_voice::checked_sense_voice_model(files, *runtime, *check_cache(data_dir), config.check_command);
  };
  // Owns the state, the flags and the plan, since it outlives this function on a detached thread.
  auto body = [state, flags, plan = std::move(plan)] {
    platform::set_current_thread_name("vocalith-model");
    downloader::DownloadOutcome outcome;
    try {
      outcome = downloader::download_offline_model_blocking(
          plan, [&](double progress, const std::string& text) { show_download(*state, progress, text); },
          flags->cancel_requested);
    } catch (const std::exception& e) {
      // An exception leaving a thread's function would end the process, so it becomes a failed
      // outcome and the flag below is still cleared.
      outcome = {false, std::string("解压线程异常：") + e.what()};
    }
    // Cleared before the outcome is emitted, so whoever reacts to that emission can start a new
    // download at once.
    flags->downloading.store(false);
    finish_model_download(state, outcome);
  };
  // Up to an hour per source: on a thread of its own, so key probes, uploads and the
  // installer never queue behind it on the blocking pool.
  bool started = false;
  if (config.start_download_thread) {
    started = config.start_download_thread(std::move(body));
  } else {
    try {
      std::thread(std::move(body)).detach();
      started = true;
    } catch (const std::system_error& e) {
      spdlog::warn("start_offline_model_download: cannot start the download thread: {}", e.what());
    }
  }
  if (!started) {
    // The body never ran, so its clean-up is done here; otherwise the flag would stay set and
    // every later call would return early.
    flags->downloading.store(false);
    finish_model_download(state, {false, "❌ 离线模型下载未能开始：系统无法再创建后台线程，请关闭一些程序后重试"});
  }
}

}  // namespace vl::lib
