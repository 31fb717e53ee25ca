/*
 * Opens libcurl.so.4 once, on the first call, and hands out its function table only if every
 * listed symbol was bound.
 */
#include "common/curl_library.hpp"

#include "common/shared_library.hpp"

namespace vl {

const CurlLibrary* curl_library() {
  static const CurlLibrary* const library = []() -> const CurlLibrary* {
    void* handle = open_shared_library("libcurl.so.4");
    if (!handle) return nullptr;
    static CurlLibrary loaded;
    bool complete = true;
// The bind stands left of && so that it still runs after an earlier failure.
#define VL_CURL_BIND(name) complete = bind_function(handle, loaded.name, "curl_" #name) && complete;
    VL_CURL_FUNCTIONS(VL_CURL_BIND)
#undef VL_CURL_BIND
    return complete ? &loaded : nullptr;
  }();
  return library;
}

}  // namespace vl
