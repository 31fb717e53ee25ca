/*
 * Unpacks archives written on the spot and then inspects the disk, since the rules at stake
 * concern which files exist afterwards and with what content and modes. The tests share one
 * layout: the archive lies in a scratch folder and the destination two levels below it, so that an
 * entry climbing out with ".." lands where the test can look for it. Entries that are not plain
 * files or folders are expected to be left out without failing the unpacking, while damaged input
 * and failed writes must fail it.
 */
#include "audio/downloader/extract.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "audio/downloader/archive_maker.hpp"
#include "audio/downloader/model_location.hpp"
#include "audio/downloader/small_disk.hpp"
#include "audio/sense_voice/test_model.hpp"

namespace vl::downloader {
namespace {

using namespace vl::test;


class Extract : public ::testing::Test {
 protected:
  // Must stay the first member: the two paths below are built from it, and members are initialised
  // in the order they are declared.
  ScratchDir scratch{"extract"};
  std::filesystem::path archive = scratch.path / "model.tar.bz2";
  std::filesystem::path models = scratch.path / "home" / "Models";  // created by the unpacking
};

// Unpacking merges into an existing folder: files of the same name are overwritten and others
// stay, here notes.txt.
TEST_F(Extract, UnpacksTheModelFolderOverAnExistingOne) {
  const std::string folder(kFp32ModelFolder);
  std::filesystem::create_directories(models / folder);
  std::ofstream(models / folder / "tokens.txt") << "old";
  std::ofstream(models / folder / "notes.txt") << "kept";
  ASSERT_TRUE(write_tar_bz2(archive, {tar_dir(folder), tar_file(folder + "/model.onnx", "weights"),
                                      tar_file(folder + "/tokens.txt", "<blk> 0\n")}));
  ASSERT_TRUE(extract_model_archive_blocking(archive, models));
  EXPECT_EQ(slurp(models / folder / "model.onnx"), "weights");
  EXPECT_EQ(slurp(models / folder / "tokens.txt"), "<blk> 0\n");
  EXPECT_EQ(slurp(models / folder / "notes.txt"), "kept");
  auto found = find_sense_voice_model(models);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->is_fp32);
}

// The start of the error text tells the stages apart: a file that cannot be opened gives one
// message, and content that cannot be read as tar.bz2 gives another.
TEST_F(Extract, ReportsMissingAndDamagedArchives) {
  auto missing = extract_model_archive_blocking(scratch.path / "none.tar.bz2", models);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("打开压缩包失败：")) << missing.error();

  // bzip2 packs at most 900 kB of input per block, so 3 MiB of noise fills several. Cutting the
  // file to two thirds damages a later block and leaves the first one, which holds first.bin,
  // readable.
  const std::string big = noise(3u << 20);
  ASSERT_TRUE(write_tar_bz2(archive, {tar_file("a/first.bin", "first"), tar_file("a/big.bin", big)}));
  std::filesystem::resize_file(archive, std::filesystem::file_size(archive) * 2 / 3);
  auto truncated = extract_model_archive_blocking(archive, models);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().starts_with("解压 tar.bz2 失败：")) << truncated.error();
  EXPECT_EQ(slurp(models / "a" / "first.bin"), "first");  // what came before the damage stays

  std::ofstream(archive, std::ios::trunc) << "this is not bzip2 at all";
  auto garbage = extract_model_archive_blocking(archive, models);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("解压 tar.bz2 失败：")) << garbage.error();
}

// Folders get the user's usual modes, never the archive's: a folder of mode 000 could not be
// listed or removed by its owner, and one of 0777 would let anyone change the model.
TEST_F(Extract, FoldersGetTheUsersModes) {
  // The umask can only be read by setting it, so it is set to 0 for a moment and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct Case {
    const char* name;
    int archive_perm;
  };
  const Case cases[] = {{"locked", 0}, {"write-only", 0200}, {"open to all", 0777}, {"usual", 0755}};
  std::vector<TarEntry> entries;
  for (const auto& c : cases) {
    entries.push_back(tar_dir(c.name, c.archive_perm));
    // The file beneath each folder shows that the folder stays usable during unpacking too: mode
    // 000 applied right away would keep an ordinary user from writing into it.
    entries.push_back(tar_file(std::string(c.name) + "/model.onnx", "weights"));
  }
  ASSERT_TRUE(write_tar_bz2(archive, entries));
  auto result = extract_model_archive_blocking(archive, models);
  ASSERT_TRUE(result) << result.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto perms = std::filesystem::status(models / c.name).permissions();
    // Whatever mode was packed, the folder gets 0755 less the umask: 0755 with a umask of 022, or
    // 0700 with 077.
    EXPECT_EQ(static_cast<mode_t>(perms) & 07777, 0755 & ~mask);
    EXPECT_EQ(slurp(models / c.name / "model.onnx"), "weights");
  }
  std::error_code ec;
  // Removing the tree is part of the test, since a folder its owner cannot list or write to would
  // make this report an error.
  std::filesystem::remove_all(models, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// Nothing an archive holds may create or change a file outside the destination.
TEST_F(Extract, HostileEntriesWriteNothingOutside) {
  const auto outside = scratch.path / "home" / "outside.txt";
  std::filesystem::create_directories(outside.parent_path());
  std::ofstream(outside) << "untouched";
  // The process id keeps test processes running at the same time apart. A file left from an
  // earlier run is removed first, or the check for its absence would fail.
  const std::string tmp_target = "/tmp/vl-extract-escape-" + std::to_string(::getpid());
  std::filesystem::remove(tmp_target);

  // Entries are unpacked in this order, so each link comes before the file that would be written
  // through it. From the models folder, "up" leads to the scratch folder, and "nested/out" and
  // "hard" lead to outside.txt beside it.
  ASSERT_TRUE(write_tar_bz2(archive, {
      tar_file("../escaped.txt", "dotdot"),
      tar_file("ok/../../escaped2.txt", "dotdot inside"),
      tar_file(tmp_target, "absolute"),
      tar_symlink("root", "/"),
      tar_file("root" + tmp_target, "through the root link"),
      tar_symlink("up", "../.."),
      tar_file("up/escaped3.txt", "through the up link"),
      tar_symlink("nested/out", "../../outside.txt"),
      tar_hardlink("hard", "../outside.txt"),
      tar_hardlink("hard_abs", outside.string()),
      tar_file("hard", "pwned"),
      tar_symlink("inside_link", "ok/file.txt"),
      tar_file("ok/file.txt", "fine"),
  }));
  auto result = extract_model_archive_blocking(archive, models);
  ASSERT_TRUE(result) << result.error();

  EXPECT_EQ(slurp(outside), "untouched");
  EXPECT_FALSE(std::filesystem::exists(scratch.path / "home" / "escaped.txt"));
  EXPECT_FALSE(std::filesystem::exists(scratch.path / "home" / "escaped2.txt"));
  EXPECT_FALSE(std::filesystem::exists(scratch.path / "escaped3.txt"));
  EXPECT_FALSE(std::filesystem::exists(tmp_target));
  // Asks only whether these are links, not whether they exist: "root" and "up" may come back as
  // plain folders made for the files packed beneath them.
  for (const char* name : {"root", "up", "nested/out"}) {
    EXPECT_FALSE(std::filesystem::is_symlink(models / name)) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(models / "hard_abs"));
  // A count of 1 means that no second name for the file was created anywhere, which its unchanged
  // content alone would not show.
  EXPECT_EQ(std::filesystem::hard_link_count(outside), 1u);
  // The honest entries around them are unpacked; a plain file named like a refused link is fine.
  EXPECT_EQ(slurp(models / "ok" / "file.txt"), "fine");
  // Looks at the link itself, so one that was created would be found even if its target were
  // missing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(models / "inside_link")));
  EXPECT_EQ(slurp(models / "hard"), "pwned");
  // "hard" is a file of its own: had the refused link been made, writing "pwned" would have gone
  // into outside.txt.
  EXPECT_EQ(std::filesystem::hard_link_count(models / "hard"), 1u);
}

// A model folder holds only files and folders: no link (a chain of links, each harmless
// on its own, would point outside), no FIFO, no device.
TEST_F(Extract, LeavesOutLinksFifosAndDevices) {
  // Judged by its text, "esc" stays inside: three steps up from d1/d2/d3/b is d1. But "b" leads
  // back to the models folder, so following the links climbs three levels from there and ends
  // outside.
  ASSERT_TRUE(write_tar_bz2(archive, {
      tar_dir("d1/d2/d3"),
      tar_symlink("d1/d2/d3/b", "../../.."),
      tar_symlink("esc", "d1/d2/d3/b/../../.."),
      tar_file("esc/escaped.txt", "through the chain"),
      tar_fifo("pipe"),
      tar_char_device("d1/null"),
      tar_file("d1/model.onnx", "weights"),
  }));
  auto result = extract_model_archive_blocking(archive, models);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(slurp(models / "d1" / "model.onnx"), "weights");
  EXPECT_FALSE(std::filesystem::exists(scratch.path / "home" / "escaped.txt"));
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(models)) {
    // Takes the type of the entry itself, since following a link would report the type of its
    // target and let it pass as a file or folder.
    const auto type = entry.symlink_status().type();
    EXPECT_TRUE(type == std::filesystem::file_type::regular || type == std::filesystem::file_type::directory)
        << entry.path();
    kept.push_back(std::filesystem::relative(entry.path(), models).string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared with
  // the full list.
  std::ranges::sort(kept);
  // "esc" comes back as a plain folder made for the file beneath it.
  EXPECT_EQ(kept, (std::vector<std::string>{"d1", "d1/d2", "d1/d2/d3", "d1/model.onnx", "esc", "esc/escaped.txt"}));
}

// Every failed write fails the whole unpacking, never a "success" with a cut-off model.
TEST_F(Extract, AFullDiskFailsTheUnpacking) {
  SmallDisk disk(scratch.path / "small");
  // The archive is written to the scratch folder, not to the small disk, and the zeros pack to
  // almost nothing; only the 4 MiB being unpacked run out of room.
  ASSERT_TRUE(write_tar_bz2(archive, {tar_file("m/tokens.txt", "<blk> 0\n"), tar_file("m/model.onnx", std::string(4 << 20, '\0'))}));
  auto result = disk.run([&] { return extract_model_archive_blocking(archive, disk.path() / "Models"); });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("解压 tar.bz2 失败：")) << result.error();
  // The wording about disk space is required only when the small disk is a tmpfs; the failure and
  // the start of its text are required either way.
  if (disk.is_tmpfs()) {
    EXPECT_TRUE(result.error().find("磁盘空间不足") != std::string::npos) << result.error();
  }
}

}  // namespace
}  // namespace vl::downloader
