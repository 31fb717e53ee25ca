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

// The check's child run through the shell: `script` gets the child's path as $0 and the
// check's arguments after it, and may run the child ("exec \"$0\" x \"$@\"") or end itself.
ModelCheckCommand shell_child(const std::string& script) {
  ModelCheckCommand command;
  command.program = "/bin/sh";
  command.leading_args = {"-c", script, VOCALITH_TEST_CHECK_CHILD};
  return command;
}

// Each damage would end a process that loaded it: the check must see that from outside. A
// child ended by something other than the model tells nothing of it, good as it is here.
TEST(ModelCheck, TellsUsableFromBrokenModelsWithoutEndingTheProgram) {
  struct Case {
    const char* name;
    const char* script_args;
    std::function<void(const std::filesystem::path&)> damage;
    ModelVerdict expected;
    ModelCheckCommand command = test_check_command();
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
      {"child killed from outside (out-of-memory killer)", "", nullptr, ModelVerdict::unknown,
       shell_child("kill -KILL $$")},
      {"child stopped from outside", "", nullptr, ModelVerdict::unknown, shell_child("kill -TERM $$")},
      // Too little memory for this model: the runtime refuses it, or aborts as it unwinds.
      {"child held to 48 MiB", "", nullptr, ModelVerdict::unknown,
       shell_child("ulimit -v 49152; exec \"$0\" x \"$@\"")},
      {"child held to 64 MiB", "", nullptr, ModelVerdict::unknown,
       shell_child("ulimit -v 65536; exec \"$0\" x \"$@\"")},
      {"child past its time limit", "", nullptr, ModelVerdict::unknown, [] {
         auto command = shell_child("sleep 30");
         command.timeout = std::chrono::milliseconds(200);
         return command;
       }()},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    ASSERT_TRUE(make_test_model(dir.path, c.script_args)) << c.name;
    if (c.damage) c.damage(dir.path);
    EXPECT_EQ(check_sense_voice_model(model_files(dir.path), test_runtime_path(), c.command), c.expected) << c.name;
  }
}

TEST(ModelCheck, MissingRuntimeOrChildIsNeverUsable) {
  ScratchDir dir;
  ASSERT_TRUE(make_test_model(dir.path));
  EXPECT_EQ(check_sense_voice_model(model_files(dir.path), dir.path / "libsherpa-onnx-c-api.so", test_check_command()),
            ModelVerdict::broken);
  ModelCheckCommand nowhere = test_check_command();
  nowhere.program = dir.path / "no-such-program";
  EXPECT_EQ(check_sense_voice_model(model_files(dir.path), test_runtime_path(), nowhere), ModelVerdict::unknown);
}

TEST(ModelCheck, VerdictIsKeptPerModelFileAcrossStarts) {
  ScratchDir dir;
  ASSERT_TRUE(make_test_model(dir.path));
  const auto cache_file = dir.path / "cache" / "model-check.json";
  ModelCheckCommand unreachable = test_check_command();
  unreachable.program = dir.path / "no-such-program";
  const auto fingerprint = *model_fingerprint(model_files(dir.path), test_runtime_path());
  {
    // A check whose child was killed learned nothing: nothing is kept, and the next start
    // checks again.
    ModelCheckCache cache(cache_file);
    EXPECT_EQ(checked_sense_voice_model(model_files(dir.path), test_runtime_path(), cache, shell_child("kill -KILL $$")),
              ModelVerdict::unknown);
    EXPECT_EQ(cache.verdict(fingerprint), std::nullopt);
  }
  {
    ModelCheckCache cache(cache_file);
    EXPECT_EQ(cache.verdict(fingerprint), std::nullopt);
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

// A broken verdict of an earlier version may stand for a kill or a time-out: that model is
// checked once more, while a usable one is still taken as it is.
TEST(ModelCheck, AnEarlierFilesBrokenVerdictIsCheckedAgain) {
  ScratchDir dir;
  ASSERT_TRUE(make_test_model(dir.path));
  const auto fingerprint = *model_fingerprint(model_files(dir.path), test_runtime_path());
  const auto cache_file = dir.path / "model-check.json";
  write(cache_file, "{\"" + fingerprint.key + "\": false, \"other\": true}");
  ModelCheckCache cache(cache_file);
  EXPECT_EQ(cache.verdict(fingerprint), std::nullopt);
  EXPECT_EQ(cache.verdict({"other"}), ModelVerdict::usable);
  EXPECT_EQ(checked_sense_voice_model(model_files(dir.path), test_runtime_path(), cache, test_check_command()),
            ModelVerdict::usable);
}

}  // namespace
}  // namespace vl::sense_voice
