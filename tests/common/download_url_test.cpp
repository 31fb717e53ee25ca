#include "common/download_url.hpp"

#include <gtest/gtest.h>

namespace vl {
namespace {

TEST(DownloadUrl, PlainHttpOnlyToThisMachine) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/setup", true},
      {"HTTPS://example.com/setup", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.1.2.3/x", true},
      {"http://localhost/x", true},
      {"http://LOCALHOST:9/x", true},
      {"http://[::1]:8080/x", true},
      {"http://127.evil.example/x", false},
      {"http://127.0.0.1.nip.io/x", false},
      {"http://localhost.evil.example/x", false},
      {"http://localhost./x", false},
      {"http://128.0.0.1/x", false},
      {"http://[::2]/x", false},
      {"http://[::ffff:127.0.0.1]/x", false},
      {"http://0.0.0.0/x", false},
      {"http://example.com/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_download_url(c.url), c.allowed) << c.url;
}

TEST(DownloadUrl, RedirectTargetsResolveAgainstTheRequest) {
  EXPECT_EQ(resolve_redirect("https://a.example/dl/setup", "/cdn/x.bin"), "https://a.example/cdn/x.bin");
  EXPECT_EQ(resolve_redirect("https://a.example/dl/setup", "../x.bin#part"), "https://a.example/x.bin");
  EXPECT_EQ(resolve_redirect("https://a.example/dl/setup", "http://b.example/x"), "http://b.example/x");
  EXPECT_EQ(resolve_redirect("https://a.example/dl/setup", "http://[::1"), std::nullopt);
}

}  // namespace
}  // namespace vl
