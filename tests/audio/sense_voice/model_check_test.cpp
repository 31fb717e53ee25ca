#include "audio/sense_voice/model_check.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "audio/sense_voice/test_model.hpp"

namespace vl::sense_voice {
namespace {

using test::make_test_model;
using test::model_files;
using test::ScratchDir;
using test::shell_child;
using test::test_check_command;
using test::test_runtime_path;

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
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
    // A check whose child was killed learned nothing: this run remembers that, but nothing
    // is kept on disk, and the next start checks again.
    ModelCheckCache cache(cache_file);
    EXPECT_EQ(checked_sense_voice_model(model_files(dir.path), test_runtime_path(), cache, shell_child("kill -KILL $$")),
              ModelVerdict::unknown);
    EXPECT_EQ(cache.verdict(fingerprint), ModelVerdict::unknown);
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

// The change time of `path`, which only the kernel sets.
std::chrono::nanoseconds change_time(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec);
}

// File times come from a coarse clock on older kernels: waits until a file changed now
// would get a later change time than `path`, as hours later it would.
void let_file_clock_pass(const std::filesystem::path& path) {
  const auto probe = path.parent_path() / ".clock-probe";
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    write(probe, "x");
  } while (change_time(probe) <= change_time(path));
  std::filesystem::remove(probe);
}

// A verdict holds only for the very files it was learned on. Unpacking the same archive
// again gives files of the same sizes and modification times (and may reuse the inodes
// just freed): a broken verdict of the earlier copy, from a check that crashed once, must
// not refuse them unchecked. Moving their folder into place, as an installation does,
// keeps the verdict: nothing is checked twice for that.
TEST(ModelCheck, AVerdictHoldsOnlyForTheFilesItWasLearnedOn) {
  using std::filesystem::path;
  struct Case {
    const char* name;
    std::function<path(const path& folder)> redo;  // the folder that then holds the model
    ModelVerdict expected;
  } cases[] = {
      {"folder moved into place", [](const path& folder) {
         std::filesystem::rename(folder, folder.parent_path() / "installed");
         return folder.parent_path() / "installed";
       }, ModelVerdict::broken},
      {"same archive unpacked again", [](const path& folder) {
         const auto copy = folder.parent_path() / "unpacked";
         std::filesystem::create_directories(copy);
         for (const char* name : {"model.onnx", "tokens.txt"}) {
           std::filesystem::copy_file(folder / name, copy / name);
           std::filesystem::last_write_time(copy / name, std::filesystem::last_write_time(folder / name));
         }
         std::filesystem::remove_all(folder);
         std::filesystem::rename(copy, folder);
         return folder;
       }, ModelVerdict::usable},
      {"model rewritten in place with the same bytes and time", [](const path& folder) {
         std::ifstream in(folder / "model.onnx", std::ios::binary);
         const std::string bytes{std::istreambuf_iterator<char>(in), {}};
         in.close();
         const auto time = std::filesystem::last_write_time(folder / "model.onnx");
         write(folder / "model.onnx", bytes);
         std::filesystem::last_write_time(folder / "model.onnx", time);
         return folder;
       }, ModelVerdict::usable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto folder = dir.path / "staged";
    ASSERT_TRUE(make_test_model(folder));
    ModelCheckCache cache(dir.path / "model-check.json");
    cache.record(*model_fingerprint(model_files(folder), test_runtime_path()), ModelVerdict::broken);
    let_file_clock_pass(folder / "model.onnx");
    const auto now = c.redo(folder);
    EXPECT_EQ(checked_sense_voice_model(model_files(now), test_runtime_path(), cache, test_check_command()), c.expected);
  }
}

// An earlier version kept verdicts by sizes and modification times alone, and kept a
// crashed check's "broken" for every later copy of the same archive: such an entry is
// never taken, so that model is checked once more, also after a restart.
TEST(ModelCheck, AnEarlierVersionsVerdictIsCheckedAgain) {
  ScratchDir dir;
  ASSERT_TRUE(make_test_model(dir.path));
  std::string earlier_key;
  for (const auto& file : {test_runtime_path(), dir.path / "model.onnx", dir.path / "tokens.txt"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    earlier_key += std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                   std::to_string(st.st_mtim.tv_nsec) + ";";
  }
  const auto cache_file = dir.path / "model-check.json";
  write(cache_file, "{\"" + earlier_key + "\": \"broken\", \"other\": true}");
  ModelCheckCache cache(cache_file);
  EXPECT_EQ(cache.verdict({earlier_key}), ModelVerdict::broken);  // read, but no fingerprint is like it
  EXPECT_EQ(checked_sense_voice_model(model_files(dir.path), test_runtime_path(), cache, test_check_command()),
            ModelVerdict::usable);
  EXPECT_EQ(ModelCheckCache(cache_file).verdict(*model_fingerprint(model_files(dir.path), test_runtime_path())),
            ModelVerdict::usable);
}

}  // namespace
}  // namespace vl::sense_voice
