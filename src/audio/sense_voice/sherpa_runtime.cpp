/*
 * Turns a SenseVoice model on disk into a working recogniser and decodes samples with it. Loading
 * opens the libraries, compares the version text, fills a config and keeps the created recogniser
 * in the SherpaRuntime; decoding looks its functions up through that same object's library. A
 * failed load returns a text, while a failed decode gives only an empty string. Loading trims the
 * language code but does not map it from a locale.
 */
#include "audio/sense_voice/sherpa_runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/text_util.hpp"

namespace vl::sense_voice {

std::string sense_voice_language(std::string_view speech_locale) {
  const std::string locale = lexicon::unicode_lower(lexicon::trim_white_space(speech_locale));
  if (locale.empty() || locale == "auto") return "auto";
  // Tested before the prefix, since cutting at the separator would leave "zh" and lose "yue". Only
  // these two spellings match: "zh-hant-hk" goes on to the prefix and gives "zh".
  if (locale == "zh-hk" || locale == "zh_hk") return "yue";
  const std::string prefix = locale.substr(0, locale.find_first_of("-_"));
  for (std::string_view code : {"yue", "zh", "en", "ja", "ko"}) {
    if (prefix == code) return std::string(code);
  }
  return "auto";
}

int sherpa_thread_count(unsigned logical_processors, bool is_fp32) {
  // Worked values: 4 or 6 processors give 4 threads, 8 give 6 for either precision, and 16 give 8
  // for FP32 but 6 for int8, where the cap takes over.
  if (logical_processors < 6) return 4;
  const int cap = is_fp32 ? 8 : 6;
  return std::min(static_cast<int>(logical_processors) - 2, cap);
}

SherpaRuntime::~SherpaRuntime() {
  // The library members are closed only after this body ends, so the destroy function is still
  // mapped here. A runtime whose load stopped early has a null recogniser and skips the call.
  if (recognizer_) {
    if (auto destroy = c_api_.symbol<capi::DestroyOfflineRecognizerFn>("SherpaOnnxDestroyOfflineRecognizer")) {
      destroy(recognizer_);
    }
    recognizer_ = nullptr;
  }
}

std::expected<std::string, std::string> sherpa_runtime_version(const SharedLibrary& c_api) {
  auto version = c_api.symbol<capi::GetVersionStrFn>("SherpaOnnxGetVersionStr");
  if (!version) return std::unexpected(std::string("the runtime reports no version"));
  const char* text = version();
  return std::string(text ? text : "");
}

namespace {

// A path as the C API takes it: UTF-8 bytes without NUL (Linux paths are bytes already).
std::expected<std::string, std::string> c_path(const std::filesystem::path& path) {
  std::string text = path.string();
  if (text.find('\0') != std::string::npos) return std::unexpected("path holds a NUL character: " + text);
  return text;
}

unsigned logical_processors() {
  // sysconf gives -1 on failure; that becomes 1 processor, which sherpa_thread_count turns into 4
  // threads.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace

std::expected<std::unique_ptr<SherpaRuntime>, std::string> load_sherpa_runtime(const SenseVoiceModelFiles& files,
                                                                               const std::filesystem::path& runtime_path,
                                                                               const RecognizerOptions& options) {
  std::unique_ptr<SherpaRuntime> runtime(new SherpaRuntime());
  // ONNX Runtime first, by full path; without it the C API library's own RPATH may still find it.
  std::error_code ec;
  if (auto ort = runtime_path.parent_path() / "libonnxruntime.so"; std::filesystem::exists(ort, ec)) {
    if (auto opened = SharedLibrary::open(ort)) runtime->onnxruntime_ = std::move(*opened);
  }
  auto c_api = SharedLibrary::open(runtime_path);
  if (!c_api) return std::unexpected(c_api.error());
  runtime->c_api_ = std::move(*c_api);

  auto version = sherpa_runtime_version(runtime->c_api_);
  if (!version) return std::unexpected(version.error());
  // Compared before create() sees the config. The match is exact, so a null version text, read as
  // "", is refused too.
  if (*version != capi::kRuntimeVersion) {
    return std::unexpected("runtime version " + *version + " is not the supported " +
                           std::string(capi::kRuntimeVersion));
  }

  // The config below stores raw pointers into these strings, so model, tokens and language must
  // stay alive and unchanged until create() returns; language is therefore moved into the runtime
  // only afterwards.
  auto model = c_path(files.model);
  if (!model) return std::unexpected(model.error());
  auto tokens = c_path(files.tokens);
  if (!tokens) return std::unexpected(tokens.error());
  std::string language(lexicon::trim_white_space(options.language));
  if (language.empty()) language = "auto";

  auto create = runtime->c_api_.symbol<capi::CreateOfflineRecognizerFn>("SherpaOnnxCreateOfflineRecognizer");
  if (!create) return std::unexpected(std::string("SherpaOnnxCreateOfflineRecognizer is missing"));

  capi::OfflineRecognizerConfig config;
  // Zeroing leaves each field not set below as a null pointer or 0, including the configs of the
  // other model kinds.
  std::memset(&config, 0, sizeof(config));
  config.feat_config.sample_rate = 16000;
  config.feat_config.feature_dim = 80;
  config.model_config.sense_voice.model = model->c_str();
  config.model_config.sense_voice.language = language.c_str();
  config.model_config.sense_voice.use_itn = options.use_itn ? 1 : 0;
  config.model_config.tokens = tokens->c_str();
  config.model_config.num_threads =
      options.num_threads > 0 ? options.num_threads : sherpa_thread_count(logical_processors(), files.is_fp32);
  config.model_config.provider = "cpu";
  config.decoding_method = "greedy_search";

  runtime->recognizer_ = create(&config);
  if (!runtime->recognizer_) return std::unexpected("the runtime refused the model " + files.model.string());
  runtime->language_ = std::move(language);
  runtime->is_fp32_ = files.is_fp32;
  return runtime;
}

std::string decode_with_sense_voice(const SherpaRuntime& runtime, std::span<const float> samples,
                                    uint32_t sample_rate) {
  if (samples.empty() || !runtime.recognizer()) return {};
  // The C API takes both numbers as int32_t, so larger ones would not survive the casts below.
  if (samples.size() > static_cast<size_t>(INT32_MAX) || sample_rate > static_cast<uint32_t>(INT32_MAX)) return {};
  const auto& lib = runtime.library();
  auto create_stream = lib.symbol<capi::CreateOfflineStreamFn>("SherpaOnnxCreateOfflineStream");
  auto accept = lib.symbol<capi::AcceptWaveformOfflineFn>("SherpaOnnxAcceptWaveformOffline");
  auto decode = lib.symbol<capi::DecodeOfflineStreamFn>("SherpaOnnxDecodeOfflineStream");
  auto get_result = lib.symbol<capi::GetOfflineStreamResultFn>("SherpaOnnxGetOfflineStreamResult");
  auto destroy_result = lib.symbol<capi::DestroyOfflineRecognizerResultFn>("SherpaOnnxDestroyOfflineRecognizerResult");
  auto destroy_stream = lib.symbol<capi::DestroyOfflineStreamFn>("SherpaOnnxDestroyOfflineStream");
  // Checked before a stream exists, so this return has nothing to release.
  if (!create_stream || !accept || !decode || !get_result || !destroy_result || !destroy_stream) return {};

  const capi::OfflineStream* stream = create_stream(runtime.recognizer());
  if (!stream) return {};
  accept(stream, static_cast<int32_t>(sample_rate), samples.data(), static_cast<int32_t>(samples.size()));
  decode(runtime.recognizer(), stream);
  std::string text;
  if (const capi::OfflineRecognizerResult* result = get_result(stream)) {
    if (result->text) {
      // The text is copied before destroy_result gives the result back; the round trip through
      // decode and encode is what replaces invalid UTF-8.
      text = lexicon::encode_utf8(lexicon::decode_utf8(result->text));
      text = std::string(lexicon::trim_white_space(text));
    }
    destroy_result(result);
  }
  destroy_stream(stream);
  return text;
}

}  // namespace vl::sense_voice
