// The program's wiring of the local recogniser: where its model and runtime are found (with
// the cached child-process check that keeps a damaged model out), its reloads for the speech
// locale, and the offline model download with its snapshot texts.
#pragma once


#include <filesystem>
#include <functional>
#include <memory>

#include "audio/downloader/download.hpp"
#include "audio/sense_voice/model_check.hpp"
#include "audio/sense_voice/reload.hpp"
#include "core/state/app_state.hpp"

namespace vl::lib {

// What the local recogniser's wiring may vary in tests; the defaults are the program's.
struct LocalRecognitionConfig {
  std::filesystem::path exe_dir;  // empty: the running executable's folder
  sense_voice::ModelCheckCommand check_command = sense_voice::self_model_check_command();
  std::vector<std::string> download_sources = downloader::default_model_sources();
  std::chrono::milliseconds download_timeout{std::chrono::seconds(3600)};
  // Starts the download's thread; false when it could not. Empty: a thread of its own.
  std::function<bool(std::function<void()>)> start_download_thread;
};

// Installs `config` for every state made afterwards (tests); the program keeps the defaults.
void set_local_recognition_config(LocalRecognitionConfig config);

// The presence tests the snapshot and the provider activation use: a model whose last check
// failed, or in this run learned nothing, counts as not installed. Any thread.
state::ModelPresence make_model_presence(const std::filesystem::path& data_dir);

// Where a reload finds the model and runtime, with the cached check of the model.
sense_voice::RuntimeLocator make_runtime_locator(const std::filesystem::path& data_dir);

// Maps the current speech locale to a language and starts a reload on its own thread;
// `done` runs after a recogniser was loaded. Returns at once; any thread.
void reload_local_recogniser(const std::shared_ptr<state::AppState>& state, std::function<void()> done);

// The command start_offline_model_download: unless a download runs, shows the starting text,
// marks the download running and runs it on a thread of its own (never one of the blocking
// pool's). A thread that cannot be started ends the download at once with the reason in
// its status text and the banner. Returns at once; event-loop thread.
void start_offline_model_download(const std::shared_ptr<state::AppState>& state);

}  // namespace vl::lib
