// The user's words for a transfer libcurl could not finish: the common failures (host not
// found, connection refused, time-out, certificate refused, connection reset) named in
// Chinese. The library's own English, with the host, is kept apart for the log: the pages
// never show it.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace vl {

// A short Chinese text for `code`, made more precise by the errno of the socket call that
// failed (CURLINFO_OS_ERRNO; 0 when there is none). Never empty. Pure; any thread.
std::string curl_failure_text(CURLcode code, long os_errno = 0);

struct CurlFailure {
  std::string text;    // for the user (curl_failure_text)
  std::string detail;  // for the log: the URL's host, the library's own words and the codes
};

// What the failed transfer on `easy` came to. `errbuf` is the transfer's CURLOPT_ERRORBUFFER
// (may be empty); `url` is only used for its host, so a key in a query never reaches the log.
// Call before the handle is reused.
CurlFailure describe_curl_failure(CURL* easy, CURLcode code, const char* errbuf, std::string_view url);

}  // namespace vl
