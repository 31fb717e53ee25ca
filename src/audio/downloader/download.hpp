// The offline model download: checks an FP32 model already installed and fetches the model
// archive only when there is none or it is broken, from the first source that answers
// (then the mirror), streaming it to a temporary file in the Models folder with progress
// reports, unpacks it into a staging folder, has the model checked, and only then moves it
// over the installed one, so a failed, cancelled, damaged or unusable download never takes
// a working model away. A download whose check learned nothing is installed all the same,
// unloaded, for the next start or download to check again without fetching it. Plain https
// only, also for each of at most five redirects (http only to this machine, for test
// servers); the archive is asked for as stored (no content coding), and a body shorter or
// longer than its stated Content-Length is refused. A source silent for the stall limit
// (30 s) is left for the next.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/sense_voice/model_check.hpp"
#include "audio/sense_voice/sherpa_runtime.hpp"

namespace vl::downloader {

inline constexpr std::string_view kDownloadArchiveName = "sensevoice-fp32-download.tar.bz2";
inline constexpr std::string_view kCancelledText = "已取消离线模型下载";

// The upstream release URL, then the same URL behind the download mirror.
std::vector<std::string> default_model_sources();

struct DownloadPlan {
  std::filesystem::path models;  // the Models folder
  std::vector<std::string> sources = default_model_sources();
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(3600)};  // per source, whole transfer
  // A source that sends no byte for this long is given up for the next one.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
  // Checks the installed model and an unpacked one: a broken download never replaces the
  // installed model; an unknown one (the check could not finish) is installed but not
  // reported usable. Empty: every model counts as usable and the installed one is not looked at.
  std::function<sense_voice::ModelVerdict(const sense_voice::SenseVoiceModelFiles&)> validate;
};

// Told each new progress (0..1) and status text; called on the downloading thread.
using ProgressSink = std::function<void(double progress, const std::string& status_text)>;

struct DownloadOutcome {
  bool success = false;
  std::string text;  // the final status text (also the banner)
};

// The whole download and installation. Blocking: run it on the blocking pool. `cancel` is
// read throughout the transfer; once set, the task ends with kCancelledText.
DownloadOutcome download_offline_model_blocking(const DownloadPlan& plan, const ProgressSink& report,
                                                const std::atomic<bool>& cancel);

// The progress text and fraction after `written` of `total` bytes (total >= 1).
struct ProgressStep {
  double fraction;
  std::string text;
};
ProgressStep download_progress(uint64_t written, uint64_t total);

}  // namespace vl::downloader
