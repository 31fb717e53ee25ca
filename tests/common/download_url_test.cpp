/*
 * Checks the URL rules for downloads with tables of plain strings, without any network. One test
 * puts each address through both filters, the stricter one for the model and the wider one for the
 * installer; the other resolves redirect targets against the address that was requested.
 */
#include "common/download_url.hpp"

#include <gtest/gtest.h>

namespace vl {
namespace {

// allowed: the model download (plain http only to this machine); web: the installer.
TEST(DownloadUrl, WhichAddressesMayBeFetched) {
  struct Case {
    const char* url;
    bool allowed;
    bool web;
  };
  const Case cases[] = {
      {"https://example.com/setup", true, true},
      {"HTTPS://example.com/setup", true, true},
      {"http://127.0.0.1:8080/x", true, true},
      {"http://127.1.2.3/x", true, true},
      {"http://localhost/x", true, true},
      {"http://LOCALHOST:9/x", true, true},
      {"http://[::1]:8080/x", true, true},
      {"http://127.evil.example/x", false, true},
      {"http://127.0.0.1.nip.io/x", false, true},
      {"http://localhost.evil.example/x", false, true},
      {"http://localhost./x", false, true},
      {"http://128.0.0.1/x", false, true},
      {"http://[::2]/x", false, true},
      {"http://[::ffff:127.0.0.1]/x", false, true},
      {"http://0.0.0.0/x", false, true},
      {"http://example.com/x", false, true},
      {"ftp://127.0.0.1/x", false, false},
      {"file:///etc/passwd", false, false},
      {"https://", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_download_url(c.url), c.allowed) << c.url;
    EXPECT_EQ(is_web_url(c.url), c.web) << c.url;
  }
}

TEST(DownloadUrl, RedirectTargetsResolveAgainstTheRequest) {
  EXPECT_EQ(resolve_redirect("https://a.example/dl/setup", "/cdn/x.bin"), "https://a.example/cdn/x.bin");
  // The base folder is /dl/, so ../ climbs to the root and gives /x.bin; the fragment is dropped.
  EXPECT_EQ(resolve_redirect("https://a.example/dl/setup", "../x.bin#part"), "https://a.example/x.bin");
  EXPECT_EQ(resolve_redirect("https://a.example/dl/setup", "http://b.example/x"), "http://b.example/x");
  // The IPv6 bracket is never closed, so the target can't be parsed and there is no result.
  EXPECT_EQ(resolve_redirect("https://a.example/dl/setup", "http://[::1"), std::nullopt);
}

}  // namespace
}  // namespace vl
