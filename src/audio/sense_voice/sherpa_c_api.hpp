// The part of the sherpa-onnx C API that the local recogniser uses, declared here for the
// one runtime release the build ships (npm "sherpa-onnx-linux-x64", pinned in
// third_party/npm/package-lock.json). The library is never linked: it is opened with dlopen
// and every function is looked up by name, so these declarations must match that release
// byte for byte. A runtime that reports any other version is refused at load time, because
// a changed struct would be read with the wrong layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vl::sense_voice::capi {

// The release whose layout is declared below.
inline constexpr std::string_view kRuntimeVersion = "1.13.8";

struct FeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
};
struct TransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};
struct SingleModelConfig {  // paraformer, nemo_ctc, tdnn, dolphin and the other one-file models
  const char* model;
};
struct WhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  int32_t tail_paddings;
  int32_t enable_token_timestamps;
  int32_t enable_segment_timestamps;
};
struct SenseVoiceModelConfig {
  const char* model;
  const char* language;
  int32_t use_itn;
};
struct MoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
};
struct EncoderDecoderModelConfig {  // fire_red_asr
  const char* encoder;
  const char* decoder;
};
struct CanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  int32_t use_pnc;
};
struct FunAsrNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* language;
  int32_t itn;
  const char* hotwords;
};
struct Qwen3AsrModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  int32_t max_total_len;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* hotwords;
};
struct CohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  int32_t use_punct;
  int32_t use_itn;
};

struct OfflineModelConfig {
  TransducerModelConfig transducer;
  SingleModelConfig paraformer;
  SingleModelConfig nemo_ctc;
  WhisperModelConfig whisper;
  SingleModelConfig tdnn;
  const char* tokens;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  SenseVoiceModelConfig sense_voice;
  MoonshineModelConfig moonshine;
  EncoderDecoderModelConfig fire_red_asr;
  SingleModelConfig dolphin;
  SingleModelConfig zipformer_ctc;
  CanaryModelConfig canary;
  SingleModelConfig wenet_ctc;
  SingleModelConfig omnilingual;
  SingleModelConfig medasr;
  FunAsrNanoModelConfig funasr_nano;
  SingleModelConfig fire_red_asr_ctc;
  Qwen3AsrModelConfig qwen3_asr;
  CohereTranscribeModelConfig cohere_transcribe;
};
struct OfflineLmConfig {
  const char* model;
  float scale;
};
struct HomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};
struct OfflineRecognizerConfig {
  FeatureConfig feat_config;
  OfflineModelConfig model_config;
  OfflineLmConfig lm_config;
  const char* decoding_method;
  int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  HomophoneReplacerConfig hr;
};
// Only the first member is read; the runtime owns the rest.
struct OfflineRecognizerResult {
  const char* text;
};

struct OfflineRecognizer;
struct OfflineStream;

// The layout of the pinned release on x86-64, as its own header gives it.
static_assert(sizeof(OfflineModelConfig) == 504);
static_assert(sizeof(OfflineRecognizerConfig) == 608);
static_assert(offsetof(OfflineRecognizerConfig, model_config) + offsetof(OfflineModelConfig, sense_voice) == 160);
static_assert(offsetof(OfflineRecognizerConfig, decoding_method) == 528);

using GetVersionStrFn = const char*();
using CreateOfflineRecognizerFn = const OfflineRecognizer*(const OfflineRecognizerConfig*);
using DestroyOfflineRecognizerFn = void(const OfflineRecognizer*);
using CreateOfflineStreamFn = const OfflineStream*(const OfflineRecognizer*);
using AcceptWaveformOfflineFn = void(const OfflineStream*, int32_t sample_rate, const float* samples, int32_t n);
using DecodeOfflineStreamFn = void(const OfflineRecognizer*, const OfflineStream*);
using GetOfflineStreamResultFn = const OfflineRecognizerResult*(const OfflineStream*);
using DestroyOfflineRecognizerResultFn = void(const OfflineRecognizerResult*);
using DestroyOfflineStreamFn = void(const OfflineStream*);

}  // namespace vl::sense_voice::capi
