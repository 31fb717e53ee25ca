// The local SenseVoice recogniser on the sherpa-onnx runtime: loading the runtime libraries
// by full path, creating one offline recogniser, decoding a buffer of samples, and the
// configuration rules (language code from the speech locale, thread count).
// Nothing here touches shared state; the recogniser slot and its reloads are in reload.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "audio/sense_voice/sherpa_c_api.hpp"
#include "audio/sense_voice/shared_library.hpp"

namespace vl::sense_voice {

// An installed model: its model file and the tokens file of the same folder.
struct SenseVoiceModelFiles {
  std::filesystem::path model;
  std::filesystem::path tokens;
  bool is_fp32 = false;
};

// The SenseVoice language code ("auto", "zh", "en", "ja", "ko", "yue") for a speech locale
// such as "zh-CN", " Auto ", "zh_HK" or "yue-Hant-HK"; anything unknown gives "auto".
std::string sense_voice_language(std::string_view speech_locale);

// Threads for the recogniser on a machine with `logical_processors`: two left free from six
// up, capped at 8 (FP32) or 6 (int8); 4 below six.
int sherpa_thread_count(unsigned logical_processors, bool is_fp32);

struct RecognizerOptions {
  std::string language = "auto";  // trimmed; empty means "auto"
  bool use_itn = true;
  int num_threads = 0;  // 0: sherpa_thread_count for this machine
};

// The loaded libraries with one offline recogniser. Destroying it destroys the recogniser,
// then closes the C API library, then ONNX Runtime. Not thread-safe: the recogniser slot's
// lock serialises decodes and the destruction.
class SherpaRuntime {
 public:
  ~SherpaRuntime();
  SherpaRuntime(const SherpaRuntime&) = delete;
  SherpaRuntime& operator=(const SherpaRuntime&) = delete;

  const std::string& language() const { return language_; }
  bool is_fp32() const { return is_fp32_; }
  const SharedLibrary& library() const { return c_api_; }
  const capi::OfflineRecognizer* recognizer() const { return recognizer_; }

  // Which reload installed or last confirmed this runtime in the slot (slot lock held).
  uint64_t generation = 0;

 private:
  friend std::expected<std::unique_ptr<SherpaRuntime>, std::string> load_sherpa_runtime(
      const SenseVoiceModelFiles&, const std::filesystem::path&, const RecognizerOptions&);
  SherpaRuntime() = default;
  SharedLibrary onnxruntime_;  // opened first, closed last
  SharedLibrary c_api_;
  const capi::OfflineRecognizer* recognizer_ = nullptr;
  std::string language_;
  bool is_fp32_ = false;
};

// The version text the C API library reports, or a failure when it has no version function.
std::expected<std::string, std::string> sherpa_runtime_version(const SharedLibrary& c_api);

// Opens libonnxruntime.so beside `runtime_path` (when there), then the C API library at
// `runtime_path`, checks that it is the release the declarations match, and creates the
// recogniser for `files`. Fails with a text for the log. Blocking (reads the whole model);
// never on the event loop. The model must have passed check_sense_voice_model first: the
// runtime ends the process on some damaged models.
std::expected<std::unique_ptr<SherpaRuntime>, std::string> load_sherpa_runtime(const SenseVoiceModelFiles& files,
                                                                               const std::filesystem::path& runtime_path,
                                                                               const RecognizerOptions& options = {});

// One offline decode of mono float samples at `sample_rate` Hz: the recognised text with
// white space trimmed (invalid UTF-8 becomes U+FFFD), or "" for no samples, a missing entry
// point, or no result. Caller holds the recogniser slot's lock.
std::string decode_with_sense_voice(const SherpaRuntime& runtime, std::span<const float> samples, uint32_t sample_rate);

}  // namespace vl::sense_voice
