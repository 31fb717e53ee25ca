/*
 * Binds libarchive's functions at run time into one shared table, handed out only if every name
 * was found.
 */
#include "audio/downloader/archive_library.hpp"

#include "common/shared_library.hpp"

namespace vl::downloader {

const ArchiveLibrary* archive_library() {
  // The initialiser runs once, so a failed load is remembered and not retried.
  static const ArchiveLibrary* const library = []() -> const ArchiveLibrary* {
    void* handle = open_shared_library("libarchive.so.13");
    if (!handle) return nullptr;
    static ArchiveLibrary loaded;
    bool complete = true;
// Binding stands before &&, so one missing name does not skip the rest.
#define VL_ARCHIVE_BIND(name) complete = bind_function(handle, loaded.name, "archive_" #name) && complete;
    VL_ARCHIVE_FUNCTIONS(VL_ARCHIVE_BIND)
#undef VL_ARCHIVE_BIND
    complete = bind_function(handle, loaded.error_number, "archive_errno") && complete;
    return complete ? &loaded : nullptr;
  }();
  return library;
}

}  // namespace vl::downloader
