#include "common/fs.hpp"
#include "common/json.hpp"
#include "audio/downloader/small_disk.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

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

// A text written piece by piece lands whole; a write that fails midway (a full disk) stops
// the pieces, keeps the old file and leaves no temporary.
TEST(WriteFileAtomic, PiecesLandWholeOrNotAtAll) {
  TempDir dir;
  vl::test::SmallDisk disk(dir.path / "small");
  const auto target = disk.path() / "lexicon.json";
  const std::string piece(100 * 1024, 'x');
  auto pieces = [&](int count, int& handed) {
    return vl::write_file_atomic_pieces(target, [&](const vl::PieceWriter& write) {
      for (handed = 0; handed < count; ++handed)
        if (!write(piece)) return false;
      return true;
    });
  };
  int handed = 0;
  ASSERT_TRUE(disk.run([&] { return pieces(3, handed); }));
  EXPECT_EQ(vl::read_file(target).value(), piece + piece + piece);

  const auto failed = disk.run([&] { return pieces(40, handed); });
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("写入失败"), std::string::npos) << failed.error();
  EXPECT_LT(handed, 40) << "the pieces went on after a write failed";
  EXPECT_EQ(vl::read_file(target).value(), piece + piece + piece);
  EXPECT_EQ(std::distance(fs::directory_iterator(disk.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomic, FailedRenameKeepsTheOldFile) {
  TempDir dir;
  auto target = dir.path / "config.json";
  fs::create_directories(target / "child");  // a non-empty directory cannot be replaced
  auto result = vl::write_file_atomic(target, "data");
  EXPECT_FALSE(result);
  EXPECT_TRUE(fs::is_directory(target / "child"));
}

// Whatever was planted at the fixed temporary name is neither followed nor written: each save
// writes through a fresh name of its own.
TEST(WriteFileAtomic, APlantedEntryAtTheFixedNameIsNeverWrittenThrough) {
  TempDir dir;
  auto target = dir.path / "vocalith.desktop";
  std::ofstream(dir.path / "victim") << "untouched";
  fs::create_symlink(dir.path / "victim", vl::json_tmp_path(target));
  ASSERT_TRUE(vl::write_file_atomic(target, "[Desktop Entry]\n"));
  EXPECT_EQ(vl::read_file(dir.path / "victim").value(), "untouched");
  EXPECT_EQ(vl::read_file(target).value(), "[Desktop Entry]\n");
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target))) << "the link was not renamed into place";
  struct stat info {};
  ASSERT_EQ(::lstat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A save killed midway leaves its temporary; the next save of the file removes it (and the
// fixed-name one of earlier versions), but never a temporary a save in progress holds, nor
// anything else.
TEST(WriteFileAtomic, StaleTemporariesAreSweptButNotOneInUse) {
  TempDir dir;
  auto target = dir.path / "history.json";
  std::ofstream(dir.path / "history.json.tmp") << "an old version's";
  std::ofstream(dir.path / "history.json.tmp.a1B2c3") << "torn";
  std::ofstream(dir.path / "history.json.tmp.keep") << "not ours";
  std::ofstream(dir.path / "history.json.tmp.a1-2c3") << "not ours either";
  std::ofstream(dir.path / "config.json.tmp.a1B2c3") << "another file's";
  std::ofstream(dir.path / "history.json.tmp.InUse1") << "being written";
  const int held = ::open((dir.path / "history.json.tmp.InUse1").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_TRUE(vl::write_file_atomic(target, "new"));
  ::close(held);
  EXPECT_EQ(vl::read_file(target).value(), "new");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"history.json", "history.json.tmp.keep", "history.json.tmp.a1-2c3",
                                          "config.json.tmp.a1B2c3", "history.json.tmp.InUse1"}));
  // A folder at the fixed name (nothing of ours) stays, and saves go on beside it.
  fs::create_directories(vl::json_tmp_path(target) / "taken");
  ASSERT_TRUE(vl::write_file_atomic(target, "newer"));
  EXPECT_TRUE(fs::is_directory(vl::json_tmp_path(target) / "taken"));
}

// Two writers of one file without a common lock (two threads, or two processes of an older
// build): each save lands whole, none fails because of the other, and nothing is left over.
TEST(WriteFileAtomic, TwoWritersEachLandWhole) {
  TempDir dir;
  auto target = dir.path / "lexicon.json";
  const std::string texts[2] = {std::string(300000, 'a'), std::string(200000, 'b')};
  ASSERT_TRUE(vl::write_file_atomic(target, texts[0]));
  std::atomic<int> failures{0}, torn{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      auto seen = vl::read_file(target);
      if (!seen || (*seen != texts[0] && *seen != texts[1])) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 150; ++i) {
        if (!vl::write_file_atomic(target, texts[(w + i) % 2])) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 1u) << "only the file itself";
}

// In a folder another account may change, the file could be swapped for that account's own
// once written: nothing is written there at all.
TEST(WriteFileAtomic, AFolderOthersMayChangeIsRefused) {
  struct Case {
    const char* name;
    mode_t folder_mode;
    mode_t above_mode;
    bool written;
  } cases[] = {
      {"private", 0700, 0755, true},
      {"open to all", 0777, 0755, false},
      {"open to all but sticky", 01777, 0755, false},
      {"a folder above open to all", 0700, 0777, false},
      {"a folder above open to all but sticky, as /tmp", 0700, 01777, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto folder = dir.path / "above" / "autostart";
    fs::create_directories(folder);
    ::chmod((dir.path / "above").c_str(), c.above_mode);
    ::chmod(folder.c_str(), c.folder_mode);
    auto result = vl::write_file_atomic(folder / "vocalith.desktop", "[Desktop Entry]\n");
    EXPECT_EQ(result.has_value(), c.written);
    if (c.written) continue;
    EXPECT_NE(result.error().find("可被其他用户写入"), std::string::npos) << result.error();
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

TEST(ReadFile, FolderIsAnError) {
  TempDir dir;
  auto result = vl::read_file(dir.path);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("directory"), std::string::npos) << result.error();
}

bool have_setfacl() { return std::system("command -v setfacl >/dev/null 2>&1") == 0; }

// What the loaders may meet where a stored file belongs: only a regular file within the bound
// is read, nothing waits for a writer or reads without end, and a stored file is read only
// when nobody but this user could have chosen it (a link to it included).
TEST(ReadFile, OnlyRegularFilesWithinTheBoundAndStoredOnesNobodyElseControls) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& root)> arrange;
    bool plain_read;   // read_file
    bool stored_read;  // read_stored_file
    const char* error = "";
    bool needs_acl = false;
  };
  const auto write = [](const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
    ::chmod(file.c_str(), 0600);
  };
  const Case cases[] = {
      {"a regular file within the bound", [&](const fs::path& f, const fs::path&) { write(f, "[1]"); }, true, true},
      {"exactly at the bound", [&](const fs::path& f, const fs::path&) { write(f, std::string(1000, 'x')); }, true,
       true},
      {"one byte past the bound", [&](const fs::path& f, const fs::path&) { write(f, std::string(1001, 'x')); },
       false, false, "上限"},
      {"a FIFO, which nobody writes", [](const fs::path& f, const fs::path&) { ::mkfifo(f.c_str(), 0600); }, false,
       false, "不是普通文件"},
      {"a link to /dev/zero", [](const fs::path& f, const fs::path&) { fs::create_symlink("/dev/zero", f); }, false,
       false, "不是普通文件"},
      {"an own link to a private file",
       [&](const fs::path& f, const fs::path& root) {
         write(root / "kept.json", "[2]");
         fs::create_symlink(root / "kept.json", f);
       },
       true, true},
      {"an own link into a folder open to all",
       [&](const fs::path& f, const fs::path& root) {
         fs::create_directory(root / "open");
         ::chmod((root / "open").c_str(), 0777);
         write(root / "open/planted.json", "[3]");
         fs::create_symlink(root / "open/planted.json", f);
       },
       true, false, "可被其他用户写入"},
      {"a file writable by all", [&](const fs::path& f, const fs::path&) {
         write(f, "[4]");
         ::chmod(f.c_str(), 0666);
       },
       true, false, "可被其他用户写入"},
      {"a file whose ACL lets another account write",
       [&](const fs::path& f, const fs::path&) {
         write(f, "[5]");
         ASSERT_EQ(std::system(("setfacl -m u:54321:rw '" + f.string() + "'").c_str()), 0);
       },
       true, false, "可被其他用户写入", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_acl && !have_setfacl()) {
      ADD_FAILURE() << "setfacl is missing (package acl, scripts/setup --tests)";
      continue;
    }
    TempDir dir;
    ::chmod(dir.path.c_str(), 0700);
    const auto file = dir.path / "config.json";
    c.arrange(file, dir.path);
    auto plain = vl::read_file(file, 1000);
    EXPECT_EQ(plain.has_value(), c.plain_read) << (plain ? "" : plain.error());
    auto stored = vl::read_stored_file(file, 1000);
    EXPECT_EQ(stored.has_value(), c.stored_read) << (stored ? "" : stored.error());
    if (!stored) { EXPECT_NE(stored.error().find(c.error), std::string::npos) << stored.error(); }
  }
  // Past the default bound without end: a stored file is never read whole first.
  TempDir dir;
  fs::create_symlink("/dev/zero", dir.path / "lexicon.json");
  EXPECT_FALSE(vl::read_file(dir.path / "lexicon.json"));
}

// Before a loader stands in for a file, it keeps the file aside: a regular one (or what the
// user's own link names) as a copy, anything else that is not a folder (a link elsewhere, a
// FIFO) moved there unread, so a start never waits on it or reads it without end.
TEST(KeepBrokenCopy, CopiesWhatItCanReadAndMovesTheRestUnread) {
  using vl::KeptCopy;
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& root)> arrange;
    KeptCopy kept;
  };
  const Case cases[] = {
      {"a regular file", [](const fs::path& f, const fs::path&) { std::ofstream(f) << "[{]"; }, KeptCopy::copied},
      {"a FIFO", [](const fs::path& f, const fs::path&) { ::mkfifo(f.c_str(), 0600); }, KeptCopy::moved},
      {"a link to /dev/zero", [](const fs::path& f, const fs::path&) { fs::create_symlink("/dev/zero", f); },
       KeptCopy::moved},
      {"the user's own link to a file: what it names is copied",
       [](const fs::path& f, const fs::path& root) {
         std::ofstream(root / "elsewhere.json") << "[{]";
         fs::create_symlink(root / "elsewhere.json", f);
       },
       KeptCopy::copied},
      {"a folder", [](const fs::path& f, const fs::path&) { fs::create_directories(f / "inside"); }, KeptCopy::failed},
      {"nothing", [](const fs::path&, const fs::path&) {}, KeptCopy::gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ::chmod(dir.path.c_str(), 0700);
    const auto file = dir.path / "history.json";
    const auto backup = dir.path / "history.corrupt.bak.json";
    c.arrange(file, dir.path);
    struct stat before {};
    ::lstat(file.c_str(), &before);
    EXPECT_EQ(vl::keep_broken_copy(file, backup), c.kept);
    EXPECT_EQ(fs::exists(fs::symlink_status(file)), c.kept != KeptCopy::moved && c.kept != KeptCopy::gone);
    struct stat kept {};
    EXPECT_EQ(::lstat(backup.c_str(), &kept) == 0, c.kept == KeptCopy::copied || c.kept == KeptCopy::moved);
    if (c.kept == KeptCopy::moved) { EXPECT_EQ(kept.st_ino, before.st_ino) << "moved, not copied"; }
    if (c.kept == KeptCopy::copied) {
      EXPECT_EQ(vl::read_file(backup).value(), "[{]");
      EXPECT_EQ(vl::read_file(file).value(), "[{]") << "what a link names stays as it is";
    }
  }
}

// Each broken file keeps a copy under the first free name, never over anything there; the
// same bytes found again are not copied twice; the copies together stay within the bound, the
// oldest kept; a sparse file stays sparse.
TEST(KeepBrokenCopy, NumberedNeverOverwrittenBoundedAndSparse) {
  using vl::KeptCopy;
  TempDir dir;
  ::chmod(dir.path.c_str(), 0700);
  const auto file = dir.path / "history.json";
  const auto backup = dir.path / "history.corrupt.bak.json";
  const auto numbered = [&](int n) { return dir.path / ("history.corrupt.bak." + std::to_string(n) + ".json"); };
  const auto keep = [&](const std::string& text, std::uintmax_t bound = vl::kMaxKeptCopiesBytes) {
    EXPECT_TRUE(vl::write_file_atomic(file, text));
    return vl::keep_broken_copy(file, backup, bound);
  };
  fs::create_directories(numbered(1) / "planted");  // a name taken by something else is passed over
  EXPECT_EQ(keep("first"), KeptCopy::copied);
  EXPECT_EQ(keep("second"), KeptCopy::copied);
  EXPECT_EQ(keep("first"), KeptCopy::already);
  EXPECT_EQ(keep("second"), KeptCopy::already);
  EXPECT_EQ(vl::read_file(backup).value(), "first");
  EXPECT_TRUE(fs::is_directory(numbered(1) / "planted"));
  EXPECT_EQ(vl::read_file(numbered(2)).value(), "second");
  EXPECT_FALSE(fs::exists(numbered(3)));

  // The bound: what the copies take on disk. Two more of 64 KiB fit in 200 KiB beside the
  // two small ones (a block each), a third does not and is left out.
  const std::string block(64 << 10, 'x');
  EXPECT_EQ(keep("a" + block, 200 << 10), KeptCopy::copied);
  EXPECT_EQ(keep("b" + block, 200 << 10), KeptCopy::copied);
  EXPECT_EQ(keep("c" + block, 200 << 10), KeptCopy::over_bound);
  EXPECT_EQ(vl::read_file(backup).value(), "first") << "the oldest stays";
  EXPECT_EQ(vl::read_file(file).value(), "c" + block) << "left where it was";
  EXPECT_FALSE(fs::exists(numbered(5)));

  // A first copy too large for the bound is the file itself, moved aside.
  TempDir other;
  ::chmod(other.path.c_str(), 0700);
  std::ofstream(other.path / "lexicon.json") << block;
  EXPECT_EQ(vl::keep_broken_copy(other.path / "lexicon.json", other.path / "lexicon.corrupt.bak.json", 4096),
            KeptCopy::moved);
  EXPECT_EQ(vl::read_file(other.path / "lexicon.corrupt.bak.json").value(), block);

  // 1 GiB that is nearly all hole: the copy takes what the file takes, not its length.
  TempDir sparse;
  ::chmod(sparse.path.c_str(), 0700);
  const auto big = sparse.path / "config.json";
  {
    std::ofstream out(big, std::ios::binary);
    out << "{\"broken";
    out.seekp((1 << 30) - 4);
    out << "end}";
  }
  const auto copy = sparse.path / "config.corrupt.bak.json";
  EXPECT_EQ(vl::keep_broken_copy(big, copy), KeptCopy::copied);
  struct stat source {}, kept {};
  ASSERT_EQ(::stat(big.c_str(), &source), 0);
  ASSERT_EQ(::stat(copy.c_str(), &kept), 0);
  EXPECT_EQ(kept.st_size, 1 << 30);
  EXPECT_LE(kept.st_blocks, source.st_blocks);
  EXPECT_LT(kept.st_blocks * 512, 1 << 20);
  char head[8] = {}, tail[4] = {};
  std::ifstream in(copy, std::ios::binary);
  in.read(head, 8);
  in.seekg((1 << 30) - 4);
  in.read(tail, 4);
  EXPECT_EQ(std::string(head, 8), "{\"broken");
  EXPECT_EQ(std::string(tail, 4), "end}");
}

TEST(Utf8, SanitizeReplacesOnlyBrokenSequences) {
  EXPECT_EQ(vl::sanitize_utf8("abc\xE4\xBD\xA0"), "abc\xE4\xBD\xA0");
  EXPECT_EQ(vl::sanitize_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(vl::sanitize_utf8("\xE4\xBD"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_FALSE(vl::is_valid_utf8("\xED\xA0\x80"));  // a lone surrogate
  EXPECT_NO_THROW(vl::json_dump(vl::Json("bad \xC3")));
}

}  // namespace
