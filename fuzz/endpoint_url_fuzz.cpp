// A base URL as the user typed it into the settings, through the endpoint builders and the
// check that guards every language-model request. A URL the check lets through must reach
// curl as an http or https request to a host, never as something curl reads otherwise.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/polish/chat_request.hpp"
#include "common/providers.hpp"
#include "fuzz_support.hpp"

namespace {

struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextFree {
  void operator()(char* text) const { curl_free(text); }
};

// How curl reads `url` when it is handed over as CURLOPT_URL: nothing when it refuses it.
void check_as_curl_reads(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlFree> parsed(curl_url());
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return;
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  std::unique_ptr<char, CurlTextFree> own_scheme(scheme), own_host(host);
  std::string_view s = scheme ? scheme : "";
  if (s != "http" && s != "https") vl::fuzz::fail("a checked URL reaches curl with another scheme");
  if (!host || !*host) vl::fuzz::fail("a checked URL reaches curl without a host");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view base(reinterpret_cast<const char*>(data), size);
  (void)vl::polish::is_domestic_endpoint(base);
  (void)vl::polish::is_local_endpoint(base);
  (void)vl::polish::is_anthropic_endpoint(base);
  for (const auto& url : {vl::polish::chat_completions_url(base), vl::polish::anthropic_messages_url(base)}) {
    if (!vl::polish::check_request_url(url)) continue;
    // curl takes the URL as a C string: an embedded NUL would cut it short.
    if (url.find('\0') != std::string::npos) vl::fuzz::fail("a checked URL holds a NUL byte");
    check_as_curl_reads(url);
  }
  return 0;
}
