// libarchive, loaded when a model archive is first unpacked, which most runs never do, instead
// of with the program: three libraries fewer for the loader before the main window.
#pragma once

#include <archive.h>
#include <archive_entry.h>

namespace vl::downloader {

#define VL_ARCHIVE_FUNCTIONS(X)                                                                             \
  X(entry_filetype) X(entry_hardlink) X(entry_pathname) X(entry_set_hardlink) X(entry_set_pathname) X(entry_set_perm)       \
  X(entry_size) X(error_string) X(read_data_block) X(read_data_skip) X(read_free) X(read_new)     \
  X(read_next_header) X(read_open_fd) X(read_support_filter_bzip2) X(read_support_format_tar)             \
  X(write_close) X(write_data_block) X(write_disk_new) X(write_disk_set_options) X(write_finish_entry)     \
  X(write_free) X(write_header)

// The library's functions the program calls, by their names without "archive_".
struct ArchiveLibrary {
#define VL_ARCHIVE_MEMBER(name) decltype(&::archive_##name) name = nullptr;
  VL_ARCHIVE_FUNCTIONS(VL_ARCHIVE_MEMBER)
#undef VL_ARCHIVE_MEMBER
  // archive_errno, under another name: "errno" is a macro.
  decltype(&::archive_errno) error_number = nullptr;
};

// Loads the library on the first call (any thread); nullptr when it cannot be loaded (logged).
const ArchiveLibrary* archive_library();

// The loaded library: only after archive_library() has returned it.
inline const ArchiveLibrary& archive_api() { return *archive_library(); }

}  // namespace vl::downloader
