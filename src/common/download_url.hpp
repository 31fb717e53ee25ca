// Which addresses a download may fetch from or be redirected to. The offline model: https
// anywhere, plain http only to this machine itself, so a test server on loopback works while
// nothing from the network travels unencrypted. The installer: http or https, since its
// mandatory hash proves the file whatever the way it came.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vl {

// Redirects a download follows before it gives up.
inline constexpr int kMaxDownloadRedirects = 5;

// True for an IPv4 literal in 127.0.0.0/8, the IPv6 literal ::1 (bracketed or not) and the
// exact name "localhost" (in any letter case). Names that merely begin with "127." are
// ordinary names that DNS may send anywhere.
bool is_loopback_host(std::string_view host);

// An absolute https URL with a host, or an http URL whose host is loopback.
bool is_allowed_download_url(std::string_view url);

// An absolute http or https URL with a host, wherever it points.
bool is_web_url(std::string_view url);

// The host of `url` as curl reads it; empty when there is none.
std::string url_host(std::string_view url);

// The absolute URL a Location header leads to from `base`; nullopt when it cannot be read.
std::optional<std::string> resolve_redirect(std::string_view base, std::string_view location);

}  // namespace vl
