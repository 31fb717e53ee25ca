// Writes tar.bz2 archives at test time, including entries no honest archive holds.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vl::test {

struct TarEntry {
  enum class Kind { file, dir, symlink, hardlink, fifo, char_device } kind = Kind::file;
  std::string path;
  std::string data;  // file content, or the link's target
  int perm = -1;     // the entry's mode bits; -1 for the usual ones of its kind
};

inline TarEntry tar_file(std::string path, std::string data) { return {TarEntry::Kind::file, std::move(path), std::move(data)}; }
inline TarEntry tar_dir(std::string path, int perm = -1) { return {TarEntry::Kind::dir, std::move(path), {}, perm}; }
inline TarEntry tar_symlink(std::string path, std::string target) {
  return {TarEntry::Kind::symlink, std::move(path), std::move(target)};
}
inline TarEntry tar_hardlink(std::string path, std::string target) {
  return {TarEntry::Kind::hardlink, std::move(path), std::move(target)};
}
inline TarEntry tar_fifo(std::string path) { return {TarEntry::Kind::fifo, std::move(path), {}}; }
// A character device with the numbers of /dev/null (1, 3).
inline TarEntry tar_char_device(std::string path) { return {TarEntry::Kind::char_device, std::move(path), {}}; }

// Writes the entries, in order, as a bzip2-compressed tar file. False on any failure.
inline bool write_tar_bz2(const std::filesystem::path& out, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_bzip2(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return false;
  }
  bool ok = true;
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case TarEntry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Kind::dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case TarEntry::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case TarEntry::Kind::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case TarEntry::Kind::fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        archive_entry_set_perm(entry, 0644);
        break;
      case TarEntry::Kind::char_device:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_perm(entry, 0666);
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 3);
        break;
    }
    if (e.perm >= 0) archive_entry_set_perm(entry, static_cast<mode_t>(e.perm));
    ok = ok && archive_write_header(a, entry) == ARCHIVE_OK;
    if (ok && e.kind == TarEntry::Kind::file && !e.data.empty()) {
      ok = archive_write_data(a, e.data.data(), e.data.size()) == static_cast<la_ssize_t>(e.data.size());
    }
    archive_entry_free(entry);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

// The whole content of a file ("" when it cannot be read).
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Incompressible bytes (xorshift), so an archive is as large as its content.
inline std::string noise(size_t size) {
  std::string out(size, '\0');
  uint64_t x = 88172645463325252ull;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

}  // namespace vl::test
