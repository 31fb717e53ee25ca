#include "audio/downloader/extract.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "audio/downloader/archive_library.hpp"
#include "common/json.hpp"

namespace vl::downloader {
namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_api().read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_api().write_free(a); }
};

// A relative path that stays inside its root after lexical normalisation.
bool stays_inside(const std::filesystem::path& relative) {
  if (relative.empty() || relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
    return false;
  }
  int depth = 0;
  for (const auto& part : relative) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

// Why an entry must not be written, or empty when it may. A model needs nothing but files
// and folders: symbolic links (whose targets could be chained through one another to lead
// outside), FIFOs, devices and sockets are all left out.
std::string refusal(archive_entry* entry) {
  const char* name = archive_api().entry_pathname(entry);
  if (!name || !*name) return "an entry without a name";
  std::filesystem::path path(name);
  if (!stays_inside(path)) return "a path outside the folder";
  for (const auto& part : path) {
    if (part == "..") return "a path with ..";
  }
  if (const char* hard = archive_api().entry_hardlink(entry)) {
    std::filesystem::path target(hard);
    if (!stays_inside(target)) return "a hard link to a path outside the folder";
    for (const auto& part : target) {
      if (part == "..") return "a hard link with ..";
    }
    return {};
  }
  switch (archive_api().entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR: return {};
    case AE_IFLNK: return "a symbolic link";
    default: return "neither a file nor a folder";
  }
}

std::string error_text(archive* a) {
  const char* text = archive_api().error_string(a);
  // The library's texts quote the entry's name, which the archive chose.
  std::string out = clip_outside_text(text ? text : "unknown error");
  const int code = archive_api().error_number(a);
  if (code == ENOSPC || code == EDQUOT) return "磁盘空间不足（" + out + "）";
  if (code > 0 && out.find(std::strerror(code)) == std::string::npos) out += fmt::format(": {}", std::strerror(code));
  return out;
}

}  // namespace

std::expected<void, std::string> extract_model_archive_blocking(const std::filesystem::path& archive_path,
                                                                const std::filesystem::path& destination_in) {
  if (!archive_library()) return std::unexpected(std::string("解压 tar.bz2 失败：无法加载解压库 libarchive"));
  // Opened here first so that a missing archive reads as such, before any stream is set up.
  int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("打开压缩包失败：") + std::strerror(errno));

  std::unique_ptr<archive, ReadDeleter> reader(archive_api().read_new());
  std::unique_ptr<archive, WriteDeleter> writer(archive_api().write_disk_new());
  if (!reader || !writer) {
    ::close(fd);
    return std::unexpected(std::string("解压 tar.bz2 失败：out of memory"));
  }
  archive_api().read_support_filter_bzip2(reader.get());
  archive_api().read_support_format_tar(reader.get());
  // Entry names are checked above and then joined to the destination, so the names libarchive
  // sees are absolute on purpose; ".." and writing through a symbolic link stay refused.
  archive_api().write_disk_set_options(writer.get(),
                                 ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  const auto fail = [&](archive* a) { return std::unexpected(std::string("解压 tar.bz2 失败：") + error_text(a)); };

  if (archive_api().read_open_fd(reader.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    auto result = fail(reader.get());
    ::close(fd);
    return result;
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  std::error_code ec;
  std::filesystem::create_directories(destination_in, ec);
  if (ec) return std::unexpected("解压 tar.bz2 失败：" + ec.message());
  // Links in the folder's own path (a linked home folder) are resolved once, so the
  // symbolic-link check only ever sees links that the archive itself made.
  const auto destination = std::filesystem::weakly_canonical(destination_in, ec);
  if (ec) return std::unexpected("解压 tar.bz2 失败：" + ec.message());

  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_api().read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(reader.get());

    if (auto why = refusal(entry); !why.empty()) {
      const char* name = archive_api().entry_pathname(entry);
      spdlog::warn("extract_model_archive_blocking: skipped {} ({})", clip_outside_text(name ? name : "", kMaxQuotedTextBytes), why);
      if (archive_api().read_data_skip(reader.get()) < ARCHIVE_WARN) return fail(reader.get());
      continue;
    }
    const auto target = destination / archive_api().entry_pathname(entry);
    archive_api().entry_set_pathname(entry, target.c_str());
    // A folder gets the user's usual mode whatever the archive says (the user's mask still
    // applies): one of mode 000 could be neither read nor removed by its own owner.
    if (archive_api().entry_filetype(entry) == AE_IFDIR) archive_api().entry_set_perm(entry, 0755);
    if (const char* hard = archive_api().entry_hardlink(entry)) {
      const auto linked = destination / hard;
      archive_api().entry_set_hardlink(entry, linked.c_str());
    }
    // Every writing step counts a warning as the failure it is: a full disk shows up as a
    // warning ("Write failed") or a short write, and must never pass as a complete model.
    if (archive_api().write_header(writer.get(), entry) != ARCHIVE_OK) return fail(writer.get());
    if (archive_api().entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        rc = archive_api().read_data_block(reader.get(), &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return fail(reader.get());
        if (archive_api().write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) return fail(writer.get());
      }
    }
    if (archive_api().write_finish_entry(writer.get()) != ARCHIVE_OK) return fail(writer.get());
  }
  if (archive_api().write_close(writer.get()) != ARCHIVE_OK) return fail(writer.get());
  return {};
}

}  // namespace vl::downloader
