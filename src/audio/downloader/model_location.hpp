// Where the local recogniser's files live and whether they are there: the Models folder under
// the data folder, the installed SenseVoice model (FP32 preferred over int8), and the
// runtime library in its four candidate folders. Existence and ownership tests on fixed
// paths only: no folder listing, nothing created, nothing cached; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audio/sense_voice/sherpa_runtime.hpp"

namespace vl::downloader {

inline constexpr std::string_view kFp32ModelFolder = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2025-09-09";
inline constexpr std::string_view kInt8ModelFolder = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09";
inline constexpr std::string_view kRuntimeLibrary = "libsherpa-onnx-c-api.so";

// data folder + "Models".
std::filesystem::path models_dir(const std::filesystem::path& data_dir);

// The FP32 model when its folder holds model.onnx and tokens.txt, else the int8 model when
// its folder holds model.int8.onnx and tokens.txt, else nullopt. Folders are never mixed, and
// files that fail owner_only_file (another account could change them) are not taken (a log
// line when the reason is new).
std::optional<sense_voice::SenseVoiceModelFiles> find_sense_voice_model(const std::filesystem::path& models);

// Why find_sense_voice_model found no model although one is installed: the user's text naming
// the model's folder and the entry another account could change (owner_only_file's words),
// for the first complete model folder, FP32 before int8. Empty when a model is usable or none
// is complete.
std::string sense_voice_model_refusal(const std::filesystem::path& models);

// The same for the FP32 model alone, whether or not the int8 one is usable: empty when the
// FP32 model may be loaded or its folder is not complete.
std::string fp32_model_refusal(const std::filesystem::path& models);

// The full path of libsherpa-onnx-c-api.so in the first folder that holds it: the
// executable's folder, its "runtime", its "resources/runtime", then data folder + "Runtime".
// An empty exe_dir or data_dir leaves its candidates out. nullopt (and a log line when the
// reason is new) when that library, the libonnxruntime.so beside it or their folders could
// be another account's (owner_only_file): the runtime is never loaded from there.
std::optional<std::filesystem::path> find_sherpa_runtime_dir(const std::filesystem::path& exe_dir,
                                                             const std::filesystem::path& data_dir);

// Why the runtime that find_sherpa_runtime_dir passed over may not be loaded: the user's text
// naming the folder it lies in and the entry another account could change (owner_only_file's
// words); empty when a runtime is usable or none is installed.
std::string sherpa_runtime_refusal(const std::filesystem::path& exe_dir, const std::filesystem::path& data_dir);

// The folder of the running executable, or empty when it cannot be read.
std::filesystem::path executable_dir();

}  // namespace vl::downloader
