#include "audio/sense_voice/model_check.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "audio/sense_voice/test_model.hpp"

namespace vl::sense_voice {
namespace {

using test::make_test_model;
using test::model_files;
using test::ScratchDir;
using test::test_check_command;
using test::test_runtime_path;

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Each of these would end a process that loaded it: the check must see that from outside.
TEST(ModelCheck, TellsUsableFromBrokenModelsWithoutEndingTheProgram) {
  struct Case {
    const char* name;
    const char* script_args;
    std::function<void(const std::filesystem::path&)> damage;
    ModelVerdict expected;
  } cases[] = {
      {"good model", "", nullptr, ModelVerdict::usable},
      {"zero-byte model", "", [](const auto& d) { write(d / "model.onnx", ""); }, ModelVerdict::broken},
      {"garbage model", "", [](const auto& d) { write(d / "model.onnx", std::string(4096, '\x5a')); },
       ModelVerdict::broken},
      {"metadata key missing", "--omit-key lang_zh", nullptr, ModelVerdict::broken},
      {"empty tokens", "--empty-tokens", nullptr, ModelVerdict::broken},
      {"malformed tokens line", "", [](const auto& d) { write(d / "tokens.txt", "<blk>\n"); }, ModelVerdict::broken},
      {"model file missing", "", [](const auto& d) { std::filesystem::remove(d / "model.onnx"); },
       ModelVerdict::broken},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    ASSERT_TRUE(make_test_model(dir.path, c.script_args)) << c.name;
    if (c.damage) c.damage(dir.path);
    EXPECT_EQ(check_sense_voice_model(model_files(dir.path), test_runtime_path(), test_check_command()), c.expected)
        << c.name;
  }
}

TEST(ModelCheck, MissingRuntimeOrChildIsNeverUsable) {
  ScratchDir dir;
  ASSERT_TRUE(make_test_model(dir.path));
  EXPECT_EQ(check_sense_voice_model(model_files(dir.path), dir.path / "libsherpa-onnx-c-api.so", test_check_command()),
            ModelVerdict::broken);
  ModelCheckCommand nowhere = test_check_command();
  nowhere.program = dir.path / "no-such-program";
  EXPECT_NE(check_sense_voice_model(model_files(dir.path), test_runtime_path(), nowhere), ModelVerdict::usable);
}

TEST(ModelCheck, VerdictIsKeptPerModelFileAcrossStarts) {
  ScratchDir dir;
  ASSERT_TRUE(make_test_model(dir.path));
  const auto cache_file = dir.path / "cache" / "model-check.json";
  ModelCheckCommand unreachable = test_check_command();
  unreachable.program = dir.path / "no-such-program";
  {
    ModelCheckCache cache(cache_file);
    EXPECT_EQ(checked_sense_voice_model(model_files(dir.path), test_runtime_path(), cache, test_check_command()),
              ModelVerdict::usable);
  }
  // A new start reads the verdict back: no child is needed (this one could not even start).
  ModelCheckCache again(cache_file);
  EXPECT_EQ(checked_sense_voice_model(model_files(dir.path), test_runtime_path(), again, unreachable),
            ModelVerdict::usable);

  // The model file changes (size and time): the check runs again and sees the damage.
  write(dir.path / "model.onnx", "not a model");
  EXPECT_EQ(checked_sense_voice_model(model_files(dir.path), test_runtime_path(), again, test_check_command()),
            ModelVerdict::broken);
  ModelCheckCache third(cache_file);
  EXPECT_EQ(third.verdict(*model_fingerprint(model_files(dir.path), test_runtime_path())), ModelVerdict::broken);
}

}  // namespace
}  // namespace vl::sense_voice
