#include "audio/downloader/model_location.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/owner_only.hpp"

namespace vl::downloader {
namespace {

bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Where something the program loads was found but may not be loaded from: its folder and
// owner_only_file's text (the entry at fault and why). Empty when nothing was refused.
struct Refusal {
  std::filesystem::path folder;
  std::string why;
};

// The user's text of a refusal of `what` in its folder.
std::string refusal_text(const Refusal& refused, std::string_view what) {
  return fmt::format("已拒绝加载「{}」中的 {}：{}，其他账户可借此替换它。请修正该处的属主与写权限（只允许本账户修改）后重试",
                     refused.folder.string(), what, refused.why);
}

// Logs a refusal once for as long as it stays the same, not on every snapshot.
class RefusalLog {
 public:
  explicit RefusalLog(std::string_view what) : what_(what) {}
  void note(const Refusal& refused) {
    if (refused.why.empty()) return;
    std::lock_guard lock(mutex_);
    if (logged_ != refused.why) spdlog::warn("{} refused: {}", what_, refused.why);
    logged_ = refused.why;
  }

 private:
  std::string_view what_;
  std::mutex mutex_;
  std::string logged_;
};

}  // namespace

std::filesystem::path models_dir(const std::filesystem::path& data_dir) { return data_dir / "Models"; }

namespace {

// The installed model, or why the first complete one was not taken when none could be.
struct ModelLookup {
  std::optional<sense_voice::SenseVoiceModelFiles> files;
  Refusal refused;
};

// The FP32 model first, then (unless `fp32_only`) the int8 one.
ModelLookup look_up_model(const std::filesystem::path& models, bool fp32_only = false) {
  const sense_voice::SenseVoiceModelFiles candidates[] = {
      {models / kFp32ModelFolder / "model.onnx", models / kFp32ModelFolder / "tokens.txt", true},
      {models / kInt8ModelFolder / "model.int8.onnx", models / kInt8ModelFolder / "tokens.txt", false},
  };
  ModelLookup found;
  for (const auto& files : std::span(candidates).first(fp32_only ? 1 : 2)) {
    if (!present(files.model) || !present(files.tokens)) continue;
    // What the model recognises is typed into the user's windows: files another account
    // could have put or changed are no model.
    auto own = owner_only_file(files.model);
    if (own) own = owner_only_file(files.tokens);
    if (own) return {files, {}};
    if (found.refused.why.empty()) found.refused = {files.model.parent_path(), own.error()};
  }
  return found;
}

constexpr std::string_view kModelWhat = "SenseVoice 模型";

}  // namespace

std::optional<sense_voice::SenseVoiceModelFiles> find_sense_voice_model(const std::filesystem::path& models) {
  static RefusalLog log("local recogniser model");
  auto found = look_up_model(models);
  log.note(found.refused);
  return found.files;
}

std::string sense_voice_model_refusal(const std::filesystem::path& models) {
  auto found = look_up_model(models);
  if (found.refused.why.empty()) return {};
  return refusal_text(found.refused, kModelWhat);
}

std::string fp32_model_refusal(const std::filesystem::path& models) {
  auto found = look_up_model(models, true);
  if (found.refused.why.empty()) return {};
  return refusal_text(found.refused, kModelWhat);
}

namespace {

// The runtime in the first candidate folder that holds one, or why it may not be loaded
// from there.
struct RuntimeLookup {
  std::optional<std::filesystem::path> library;
  Refusal refused;
};

RuntimeLookup look_up_runtime(const std::filesystem::path& exe_dir, const std::filesystem::path& data_dir) {
  std::vector<std::filesystem::path> candidates;
  if (!exe_dir.empty()) {
    candidates.push_back(exe_dir);
    candidates.push_back(exe_dir / "runtime");
    candidates.push_back(exe_dir / "resources" / "runtime");
  }
  if (!data_dir.empty()) candidates.push_back(data_dir / "Runtime");
  for (const auto& folder : candidates) {
    auto path = folder / kRuntimeLibrary;
    if (!present(path)) continue;
    // The runtime is loaded into the program: one that another account could have put or
    // changed there is refused rather than passed over for the next folder.
    auto own = owner_only_file(path);
    if (own) {
      if (auto ort = folder / "libonnxruntime.so"; present(ort)) own = owner_only_file(ort);
    }
    if (own) return {path, {}};
    return {std::nullopt, {folder, own.error()}};
  }
  return {};
}

}  // namespace

std::optional<std::filesystem::path> find_sherpa_runtime_dir(const std::filesystem::path& exe_dir,
                                                             const std::filesystem::path& data_dir) {
  static RefusalLog log("local recogniser runtime");
  auto found = look_up_runtime(exe_dir, data_dir);
  log.note(found.refused);
  return found.library;
}

std::string sherpa_runtime_refusal(const std::filesystem::path& exe_dir, const std::filesystem::path& data_dir) {
  auto found = look_up_runtime(exe_dir, data_dir);
  if (found.refused.why.empty()) return {};
  return refusal_text(found.refused, kRuntimeLibrary);
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

}  // namespace vl::downloader
