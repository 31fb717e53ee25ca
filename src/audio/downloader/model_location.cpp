#include "audio/downloader/model_location.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/owner_only.hpp"

namespace vl::downloader {
namespace {

bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

std::filesystem::path models_dir(const std::filesystem::path& data_dir) { return data_dir / "Models"; }

std::optional<sense_voice::SenseVoiceModelFiles> find_sense_voice_model(const std::filesystem::path& models) {
  // What the model recognises is typed into the user's windows: files another account could
  // have put or changed are no model.
  const auto usable = [](const std::filesystem::path& model, const std::filesystem::path& tokens) {
    return present(model) && present(tokens) && owner_only_file(model) && owner_only_file(tokens);
  };
  const auto fp32 = models / kFp32ModelFolder;
  if (usable(fp32 / "model.onnx", fp32 / "tokens.txt")) {
    return sense_voice::SenseVoiceModelFiles{fp32 / "model.onnx", fp32 / "tokens.txt", true};
  }
  const auto int8 = models / kInt8ModelFolder;
  if (usable(int8 / "model.int8.onnx", int8 / "tokens.txt")) {
    return sense_voice::SenseVoiceModelFiles{int8 / "model.int8.onnx", int8 / "tokens.txt", false};
  }
  return std::nullopt;
}

namespace {

// The runtime in the first candidate folder that holds one, or the folder and the
// owner-only check's text when it may not be loaded from there.
struct RuntimeLookup {
  std::optional<std::filesystem::path> library;
  std::filesystem::path refused_folder;
  std::string refusal;  // owner_only_file's text: the entry at fault and why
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
    if (own) return {path, {}, {}};
    return {std::nullopt, folder, own.error()};
  }
  return {};
}

}  // namespace

std::optional<std::filesystem::path> find_sherpa_runtime_dir(const std::filesystem::path& exe_dir,
                                                             const std::filesystem::path& data_dir) {
  auto found = look_up_runtime(exe_dir, data_dir);
  if (!found.refusal.empty()) {
    static std::mutex logged_mutex;
    static std::string logged;
    std::lock_guard lock(logged_mutex);
    if (logged != found.refusal) spdlog::warn("local recogniser runtime refused: {}", found.refusal);
    logged = found.refusal;
  }
  return found.library;
}

std::string sherpa_runtime_refusal(const std::filesystem::path& exe_dir, const std::filesystem::path& data_dir) {
  auto found = look_up_runtime(exe_dir, data_dir);
  if (found.refusal.empty()) return {};
  return fmt::format("已拒绝加载「{}」中的 {}：{}，其他账户可借此替换它。请修正该处的属主与写权限（只允许本账户修改）后重试",
                     found.refused_folder.string(), kRuntimeLibrary, found.refusal);
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

}  // namespace vl::downloader
