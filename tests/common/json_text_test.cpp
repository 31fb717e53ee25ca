#include "common/json.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ClipOutsideText, CutsAtACharacterBoundaryAndSanitises) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"short text untouched", "服务器错误", 64, "服务器错误"},
      {"exactly the bound untouched", std::string(10, 'a'), 10, std::string(10, 'a')},
      {"long ASCII cut with an ellipsis", std::string(20, 'a'), 10, std::string(7, 'a') + "…"},
      {"never splits a Han character", "一二三四五", 10, "一二…"},
      {"ill-formed bytes replaced", "a\xff", 64, "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = vl::clip_outside_text(c.text, c.max_bytes);
    EXPECT_EQ(out, c.expected);
    EXPECT_LE(out.size(), c.max_bytes);
    EXPECT_TRUE(vl::is_valid_utf8(out));
  }
  EXPECT_LE(vl::clip_outside_text(std::string(15 << 20, 'x')).size(), vl::kMaxOutsideMessageBytes);
}

}  // namespace
