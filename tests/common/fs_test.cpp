#include "common/fs.hpp"
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("vl-fs-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(JsonTmpPath, ReplacesTheExtension) {
  struct Case { const char* in; const char* out; } cases[] = {
      {"/data/config.json", "/data/config.json.tmp"},
      {"/data/history.json", "/data/history.json.tmp"},
      {"/data/notes", "/data/notes.json.tmp"},
      {"/data/.hidden", "/data/.hidden.json.tmp"},
      {"/data/archive.tar.gz", "/data/archive.tar.json.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(vl::json_tmp_path(c.in), fs::path(c.out)) << c.in;
}

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  auto target = dir.path / "config.json";
  ASSERT_TRUE(vl::write_file_atomic(target, "old"));
  ASSERT_TRUE(vl::write_file_atomic(target, "new content"));
  EXPECT_EQ(vl::read_file(target).value(), "new content");
  EXPECT_FALSE(fs::exists(vl::json_tmp_path(target)));
}

TEST(WriteFileAtomic, FailedRenameKeepsTheOldFile) {
  TempDir dir;
  auto target = dir.path / "config.json";
  fs::create_directories(target / "child");  // a non-empty directory cannot be replaced
  auto result = vl::write_file_atomic(target, "data");
  EXPECT_FALSE(result);
  EXPECT_TRUE(fs::is_directory(target / "child"));
}

// With the fixed temporary taken, a save goes through a unique one and sweeps up those that
// earlier saves, killed midway, left behind; the target is never written in place.
TEST(WriteFileAtomic, BlockedTemporaryUsesAUniqueOneAndSweepsStaleOnes) {
  TempDir dir;
  auto target = dir.path / "history.json";
  fs::create_directories(vl::json_tmp_path(target) / "taken");
  std::ofstream(dir.path / "history.json.tmp.a1B2c3") << "torn";
  std::ofstream(dir.path / "history.json.tmp.keep") << "not ours";
  ASSERT_TRUE(vl::write_file_atomic(target, "new"));
  EXPECT_EQ(vl::read_file(target).value(), "new");
  EXPECT_FALSE(fs::exists(dir.path / "history.json.tmp.a1B2c3"));
  EXPECT_TRUE(fs::exists(dir.path / "history.json.tmp.keep"));
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);  // the target and the foreign file
}

TEST(ReadFile, FolderIsAnError) {
  TempDir dir;
  auto result = vl::read_file(dir.path);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("directory"), std::string::npos) << result.error();
}

TEST(Utf8, SanitizeReplacesOnlyBrokenSequences) {
  EXPECT_EQ(vl::sanitize_utf8("abc\xE4\xBD\xA0"), "abc\xE4\xBD\xA0");
  EXPECT_EQ(vl::sanitize_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(vl::sanitize_utf8("\xE4\xBD"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_FALSE(vl::is_valid_utf8("\xED\xA0\x80"));  // a lone surrogate
  EXPECT_NO_THROW(vl::json_dump(vl::Json("bad \xC3")));
}

}  // namespace
