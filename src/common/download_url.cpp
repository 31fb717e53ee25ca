/*
 * Reads URLs with curl's own parser to decide whether a download may use them and where a redirect
 * leads. The URL functions go through parse, which yields null when the library or the text fails,
 * so an unreadable URL ends as false, empty or nullopt. Url owns the parser's handle, and part
 * copies curl's strings out of it.
 */
#include "common/download_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "common/curl_library.hpp"

namespace vl {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// URLs are read by curl's own parser, the one that later connects, so the host judged here
// is the host contacted.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_api().url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

Url parse(std::string_view text) {
  // Must come first: curl_api() dereferences the library pointer unchecked.
  if (!curl_library()) return nullptr;
  Url url(curl_api().url());
  // With no flags, curl adds no default scheme, so a text such as "example.com/a" is refused.
  if (!url || curl_api().url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return nullptr;
  return url;
}

std::string part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_api().url_get(url, which, &value, 0) != CURLUE_OK || !value) return {};
  std::string out(value);
  curl_api().free(value);
  return out;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  // curl gives an IPv6 host in brackets, which inet_pton does not take: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // inet_pton takes only a whole literal: "127.0.0.1.nip.io" is a name, not an address.
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return lower_ascii(host) == "localhost";
}

namespace {

// The scheme (lower case) and host of an absolute URL; nullopt without a host.
std::optional<std::pair<std::string, std::string>> scheme_and_host(std::string_view url) {
  auto parsed = parse(url);
  if (!parsed) return std::nullopt;
  std::string host = part(parsed.get(), CURLUPART_HOST);
  if (host.empty()) return std::nullopt;
  return std::pair{lower_ascii(part(parsed.get(), CURLUPART_SCHEME)), std::move(host)};
}

}  // namespace

bool is_allowed_download_url(std::string_view url) {
  auto parts = scheme_and_host(url);
  if (!parts) return false;
  if (parts->first == "https") return true;
  return parts->first == "http" && is_loopback_host(parts->second);
}

bool is_web_url(std::string_view url) {
  auto parts = scheme_and_host(url);
  return parts && (parts->first == "https" || parts->first == "http");
}

std::string url_host(std::string_view url) {
  auto parsed = parse(url);
  return parsed ? part(parsed.get(), CURLUPART_HOST) : std::string();
}

std::optional<std::string> resolve_redirect(std::string_view base, std::string_view location) {
  auto url = parse(base);
  // Setting a URL on a handle that already has one resolves it against that one: from path
  // /files/a.bin, "b.bin" leads to /files/b.bin.
  if (!url || curl_api().url_set(url.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) return std::nullopt;
  // A fragment is never sent to a server, so the resolved URL goes without it.
  curl_api().url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  std::string out = part(url.get(), CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace vl
