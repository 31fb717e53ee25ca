/*
 * Checks the binding to the sherpa-onnx C library from its struct layout up to real decoding. The
 * first tests need no model: they compare sizes and offsets, the locale mapping and the thread
 * count with fixed values. The RealRuntime tests generate a small model in a scratch folder, load
 * it through the actual library and decode a tone, or expect an error when one path is wrong.
 */
#include "audio/sense_voice/sherpa_runtime.hpp"

#include <gtest/gtest.h>

#include <cstddef>

#include "audio/sense_voice/test_model.hpp"

namespace vl::sense_voice {
namespace {

using test::make_test_model;
using test::model_files;
using test::ScratchDir;
using test::test_runtime_path;

// The library reads these structs by byte offset, so a shifted member would make it take wrong
// values without any compile error. The version check ties the expected numbers to the library
// that is actually loaded.
TEST(SherpaLayout, MatchesThePinnedRuntime) {
  EXPECT_EQ(sizeof(capi::OfflineRecognizerConfig), 608u);
  EXPECT_EQ(sizeof(capi::OfflineModelConfig), 504u);
  // The offset of the nested struct plus the member's offset within it gives its place in the
  // whole config.
  EXPECT_EQ(offsetof(capi::OfflineRecognizerConfig, model_config) + offsetof(capi::OfflineModelConfig, sense_voice),
            160u);
  EXPECT_EQ(offsetof(capi::OfflineRecognizerConfig, decoding_method), 528u);
  auto lib = SharedLibrary::open(test_runtime_path());
  ASSERT_TRUE(lib) << lib.error();
  auto version = sherpa_runtime_version(*lib);
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, capi::kRuntimeVersion);
}

// The language part must match as a whole, so "english" does not count as "en"; unsupported
// languages become "auto". Hong Kong Chinese maps to "yue" with either separator and in any case,
// while other zh locales stay "zh".
TEST(SenseVoiceLanguage, MapsSpeechLocales) {
  struct Case {
    const char* locale;
    const char* code;
  } cases[] = {
      {"auto", "auto"}, {"", "auto"},      {"  Auto ", "auto"},  {"zh-CN", "zh"},     {"zh", "zh"},
      {"zh-TW", "zh"},  {"zh_Hans", "zh"}, {"zh-HK", "yue"},     {"ZH_hk", "yue"},    {"yue", "yue"},
      {"yue-Hant-HK", "yue"}, {"en-US", "en"}, {"EN", "en"},     {"en_GB", "en"},     {"ja-JP", "ja"},
      {"ko-KR", "ko"},  {"fr-FR", "auto"}, {"english", "auto"},  {"cantonese", "auto"},
  };
  for (const auto& c : cases) EXPECT_EQ(sense_voice_language(c.locale), c.code) << '"' << c.locale << '"';
}

// The count is n - 2, held between 4 and 8 for fp32 and between 4 and 6 for int8. With 9
// processors that gives 7 and 6; with one it is still 4.
TEST(SherpaThreadCount, LeavesTwoProcessorsFreeWithCaps) {
  struct Case {
    unsigned n;
    int fp32, int8;
  } cases[] = {{1, 4, 4}, {4, 4, 4}, {5, 4, 4}, {6, 4, 4}, {7, 5, 5}, {8, 6, 6}, {9, 7, 6}, {10, 8, 6}, {12, 8, 6}, {64, 8, 6}};
  for (const auto& c : cases) {
    EXPECT_EQ(sherpa_thread_count(c.n, true), c.fp32) << c.n;
    EXPECT_EQ(sherpa_thread_count(c.n, false), c.int8) << c.n;
  }
}

class RealRuntime : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a model.
  void SetUp() override { ASSERT_TRUE(make_test_model(dir.path)) << "python3-onnx missing?"; }
  ScratchDir dir;
};

TEST_F(RealRuntime, DecodesWithAndWithoutInverseTextNormalisation) {
  struct Case {
    bool itn;
    const char* text;
  } cases[] = {{true, "hello world 123"}, {false, "hello world one two three"}};
  for (const auto& c : cases) {
    // The padded language must come back trimmed from language() below.
    auto runtime = load_sherpa_runtime(model_files(dir.path), test_runtime_path(),
                                       {.language = " en ", .use_itn = c.itn, .num_threads = 1});
    ASSERT_TRUE(runtime) << runtime.error();
    EXPECT_EQ((*runtime)->language(), "en");
    EXPECT_TRUE((*runtime)->is_fp32());
    EXPECT_EQ(decode_with_sense_voice(**runtime, test::tone(1.0), 16000), c.text);
    // The capture rate is passed as it is; the runtime resamples.
    EXPECT_EQ(decode_with_sense_voice(**runtime, test::tone(1.0, 48000), 48000), c.text);
    // No samples give an empty text, not an error.
    EXPECT_EQ(decode_with_sense_voice(**runtime, {}, 16000), "");
  }
}

// Each case has one wrong path and is otherwise valid, so the refusal can be traced to that path.
// tokens.txt stands in for a file that exists but cannot be loaded as a library.
TEST_F(RealRuntime, RefusesWhatItCannotLoad) {
  struct Case {
    const char* name;
    std::filesystem::path runtime;
    SenseVoiceModelFiles files;
  } cases[] = {
      {"no runtime", dir.path / "nowhere" / "libsherpa-onnx-c-api.so", model_files(dir.path)},
      {"not a library", dir.path / "tokens.txt", model_files(dir.path)},
      {"no model file", test_runtime_path(), {dir.path / "missing.onnx", dir.path / "tokens.txt", true}},
      {"no tokens file", test_runtime_path(), {dir.path / "model.onnx", dir.path / "missing.txt", true}},
  };
  for (const auto& c : cases) {
    auto runtime = load_sherpa_runtime(c.files, c.runtime, {.num_threads = 1});
    EXPECT_FALSE(runtime) << c.name;
  }
}

}  // namespace
}  // namespace vl::sense_voice
