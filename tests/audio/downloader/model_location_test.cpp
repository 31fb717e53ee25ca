/*
 * Builds small trees of one-byte model and library files in scratch folders and checks which of
 * them the lookup functions pick. The same tree is then put to the matching refusal function,
 * which must give an empty text when a usable file was found or when nothing complete is there,
 * and must name the folder and the entry at fault when write permission alone ruled it out. Each
 * table row gets its own ScratchDir, so a changed permission never reaches the next row.
 */
#include "audio/downloader/model_location.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "audio/sense_voice/test_model.hpp"

namespace vl::downloader {
namespace {

using test::ScratchDir;

// The parent folders come first because an ofstream does not create them: the open would fail
// silently and the row would test a missing file. One byte is enough, as the lookups are judged
// here by names, folders and permissions.
void touch(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

TEST(ModelLocation, PrefersFp32AndNeverMixesFolders) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::optional<std::string> model;  // relative to Models
    bool fp32;
    std::vector<std::string> open_to_all = {};  // made writable by every account ("" = Models itself)
    // When no model is taken although one is complete: the model folder the refusal names
    // (its entry at fault is the first of open_to_all).
    std::optional<std::string> refused_in = std::nullopt;
  } cases[] = {
      {"both complete", {"FP32/model.onnx", "FP32/tokens.txt", "INT8/model.int8.onnx", "INT8/tokens.txt"},
       "FP32/model.onnx", true},
      {"fp32 without tokens", {"FP32/model.onnx", "INT8/model.int8.onnx", "INT8/tokens.txt"}, "INT8/model.int8.onnx",
       false},
      {"int8 folder with the fp32 file name", {"INT8/model.onnx", "INT8/tokens.txt"}, std::nullopt, false},
      {"fp32 model with int8 tokens only", {"FP32/model.onnx", "INT8/tokens.txt"}, std::nullopt, false},
      {"nothing", {}, std::nullopt, false},
      {"fp32 model others may change",
       {"FP32/model.onnx", "FP32/tokens.txt", "INT8/model.int8.onnx", "INT8/tokens.txt"},
       "INT8/model.int8.onnx",
       false,
       {"FP32/model.onnx"}},
      {"int8 tokens others may change", {"INT8/model.int8.onnx", "INT8/tokens.txt"}, std::nullopt, false,
       {"INT8/tokens.txt"}, "INT8"},
      {"a Models folder others may change", {"FP32/model.onnx", "FP32/tokens.txt"}, std::nullopt, false, {""}, "FP32"},
      {"both models others may change: the fp32 one is named",
       {"FP32/model.onnx", "FP32/tokens.txt", "INT8/model.int8.onnx", "INT8/tokens.txt"},
       std::nullopt,
       false,
       {"FP32/tokens.txt", "INT8/model.int8.onnx"},
       "FP32"},
      {"fp32 others may change, int8 incomplete", {"FP32/model.onnx", "FP32/tokens.txt", "INT8/model.int8.onnx"},
       std::nullopt, false, {"FP32/model.onnx"}, "FP32"},
  };
  // Rows use the short prefixes FP32 and INT8; this swaps those four characters for the real
  // folder name and leaves the rest, so "FP32/model.onnx" becomes kFp32ModelFolder followed by
  // "/model.onnx". An empty string passes through unchanged.
  const auto expand = [](std::string p) {
    if (p.starts_with("FP32")) p.replace(0, 4, kFp32ModelFolder);
    if (p.starts_with("INT8")) p.replace(0, 4, kInt8ModelFolder);
    return p;
  };
  for (const auto& c : cases) {
    ScratchDir data;
    const auto models = models_dir(data.path);
    for (const auto& f : c.files) touch(models / expand(f));
    // Runs after all files are created, because permissions throws for a path that does not exist.
    // With "" the joined path still names the Models folder itself.
    for (const auto& f : c.open_to_all) std::filesystem::permissions(models / expand(f), std::filesystem::perms::all);
    auto found = find_sense_voice_model(models);
    // An assertion, not an expectation: once both sides agree, a found model implies that c.model
    // holds a value, so it may be dereferenced below.
    ASSERT_EQ(found.has_value(), c.model.has_value()) << c.name;
    if (found) {
      EXPECT_EQ(found->model, models / expand(*c.model)) << c.name;
      // Model and tokens must come from the same folder, even when the other folder has a
      // tokens.txt too.
      EXPECT_EQ(found->tokens, found->model.parent_path() / "tokens.txt") << c.name;
      EXPECT_EQ(found->is_fp32, c.fp32) << c.name;
    }
    // Refused, not missing: the user learns which folder and which entry is at fault.
    const std::string refusal = sense_voice_model_refusal(models);
    // Covers two outcomes: a model was taken, perhaps from INT8 after FP32 was ruled out, or no
    // folder was complete.
    if (!c.refused_in) {
      EXPECT_EQ(refusal, "") << c.name;
      continue;
    }
    // Joining an empty string would add a trailing separator, and the text searched for below
    // would then not match the folder's name in the refusal.
    const auto at_fault = c.open_to_all.front().empty() ? models : models / expand(c.open_to_all.front());
    EXPECT_TRUE(refusal.starts_with("已拒绝加载「" + (models / expand(*c.refused_in)).string() + "」中的 SenseVoice 模型："))
        << c.name << ": " << refusal;
    EXPECT_NE(refusal.find(at_fault.string() + " 可被其他用户写入"), std::string::npos) << c.name << ": " << refusal;
  }
  ScratchDir empty;
  EXPECT_FALSE(find_sense_voice_model(models_dir(empty.path)));
  EXPECT_FALSE(std::filesystem::exists(models_dir(empty.path)));  // nothing created
}

TEST(ModelLocation, RuntimeInTheFirstCandidateFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> present;  // "exe", "exe/runtime", "exe/resources/runtime", "data/Runtime"
    const char* expected;
  } cases[] = {
      {"beside the executable wins", {"exe", "data/Runtime"}, "exe"},
      {"runtime folder", {"exe/runtime", "data/Runtime"}, "exe/runtime"},
      {"resources/runtime after the first two", {"exe/resources/runtime"}, "exe/resources/runtime"},
      {"data folder last", {"data/Runtime"}, "data/Runtime"},
      {"nowhere", {}, nullptr},
  };
  for (const auto& c : cases) {
    ScratchDir root;
    // Also creates the folder. In the row with nothing present neither exe nor data exists, so the
    // lookup has to cope with missing folders.
    for (const auto& folder : c.present) touch(root.path / folder / kRuntimeLibrary);
    auto found = find_sherpa_runtime_dir(root.path / "exe", root.path / "data");
    if (!c.expected) {
      EXPECT_FALSE(found) << c.name;
      continue;
    }
    ASSERT_TRUE(found) << c.name;
    // The result is the path of the library file, not of the folder holding it.
    EXPECT_EQ(*found, root.path / c.expected / kRuntimeLibrary) << c.name;
  }
}

// The runtime is loaded into the program: where another account could have put or changed
// it, it is refused, not passed over for a later folder.
TEST(ModelLocation, ARuntimeOthersMayChangeIsNeverFound) {
  // The entry at fault need not be the folder holding the library: with "exe" open to all, the
  // refusal still names exe/runtime as the place of the library but exe as the writable entry.
  struct Case {
    const char* name;
    const char* chmod_path;  // below root
    mode_t mode;
  } cases[] = {
      {"the runtime's folder open to all", "exe/runtime", 0777},
      {"the executable's folder open to all", "exe", 0777},
      {"the library writable by all", "exe/runtime/libsherpa-onnx-c-api.so", 0666},
      {"ONNX Runtime beside it writable by all", "exe/runtime/libonnxruntime.so", 0666},
  };
  for (const auto& c : cases) {
    ScratchDir root;
    touch(root.path / "exe/runtime" / kRuntimeLibrary);
    touch(root.path / "exe/runtime/libonnxruntime.so");
    // A good copy in the last candidate folder. If the refused one were merely passed over, this
    // one would be found and the check after chmod would fail.
    touch(root.path / "data/Runtime" / kRuntimeLibrary);
    // Establishes that the tree is accepted before chmod, so the later refusal can come only from
    // the changed mode.
    ASSERT_EQ(find_sherpa_runtime_dir(root.path / "exe", root.path / "data"), root.path / "exe/runtime" / kRuntimeLibrary);
    EXPECT_EQ(sherpa_runtime_refusal(root.path / "exe", root.path / "data"), "") << c.name;
    ::chmod((root.path / c.chmod_path).c_str(), c.mode);
    EXPECT_FALSE(find_sherpa_runtime_dir(root.path / "exe", root.path / "data")) << c.name;
    // Refused, not missing: the user learns which folder holds it and which entry is at fault.
    const std::string refusal = sherpa_runtime_refusal(root.path / "exe", root.path / "data");
    EXPECT_TRUE(refusal.starts_with("已拒绝加载「" + (root.path / "exe/runtime").string() + "」中的 libsherpa-onnx-c-api.so："))
        << c.name << ": " << refusal;
    EXPECT_NE(refusal.find((root.path / c.chmod_path).string() + " 可被其他用户写入"), std::string::npos)
        << c.name << ": " << refusal;
  }
  ScratchDir none;
  EXPECT_EQ(sherpa_runtime_refusal(none.path / "exe", none.path / "data"), "") << "nothing installed is not refused";
}

}  // namespace
}  // namespace vl::downloader
