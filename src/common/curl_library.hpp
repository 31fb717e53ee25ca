// libcurl, loaded the first time the program builds an HTTP client or reads a URL instead of
// with the program: with the TLS, LDAP, SSH and RTMP libraries under it that is ten libraries
// fewer for the loader before the main window can start, and the first client is built while
// the main page loads.
#pragma once

#include <curl/curl.h>

namespace vl {

#define VL_CURL_FUNCTIONS(X)                                                                                   \
  X(global_init) X(easy_init) X(easy_setopt) X(easy_perform) X(easy_getinfo) X(easy_cleanup) X(easy_reset) \
  X(easy_strerror) X(slist_append) X(slist_free_all) X(mime_init) X(mime_addpart) X(mime_name) X(mime_data) \
  X(mime_filename) X(mime_type) X(mime_free) X(multi_init) X(multi_add_handle) X(multi_remove_handle)        \
  X(multi_perform) X(multi_poll) X(multi_wakeup) X(multi_info_read) X(multi_cleanup) X(url) X(url_set)      \
  X(url_get) X(url_cleanup) X(free)

// The library's functions the program calls, by their names without "curl_".
struct CurlLibrary {
#define VL_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  VL_CURL_FUNCTIONS(VL_CURL_MEMBER)
#undef VL_CURL_MEMBER
};

// Loads the library on the first call (any thread); nullptr when it cannot be loaded (logged).
const CurlLibrary* curl_library();

// The loaded library: only after curl_library() has returned it.
inline const CurlLibrary& curl_api() { return *curl_library(); }

}  // namespace vl
