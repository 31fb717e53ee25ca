/*
 * Loads libcurl at run time and fills one shared table of its function pointers, handed out only
 * when complete and otherwise replaced by nullptr.
 */
#include "core/common/curl_library.hpp"

#include <dlfcn.h>
#include <spdlog/spdlog.h>

namespace vl {

const CurlLibrary* curl_library() {
  // Initialised once, even when threads race to call first; a failed load is remembered too, so
  // later calls don't retry.
  static const CurlLibrary* const library = []() -> const CurlLibrary* {
    void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      spdlog::error("libcurl cannot be loaded: {}", dlerror());
      return nullptr;
    }
    static CurlLibrary loaded;
    bool complete = true;
#define VL_CURL_BIND(name)                                                                     \
  loaded.name = reinterpret_cast<decltype(loaded.name)>(dlsym(handle, "curl_" #name));        \
  complete = complete && loaded.name;
    VL_CURL_FUNCTIONS(VL_CURL_BIND)
#undef VL_CURL_BIND
    if (!complete) {
      spdlog::error("libcurl lacks functions the program calls");
      return nullptr;
    }
    return &loaded;
  }();
  return library;
}

}  // namespace vl
