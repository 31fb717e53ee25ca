/*
 * Table-driven tests of three functions that deal with text from outside: one bounds its size and
 * repairs its UTF-8, one measures how deep its JSON brackets nest, and one hides given secrets
 * before cutting. Rows run under SCOPED_TRACE, so a failure names its row. The two cutting tests
 * end with an input of 15 MiB or more and the default bound, kMaxOutsideMessageBytes.
 */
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
  // The ellipsis is three bytes of UTF-8 and counts towards max_bytes. A bound of 10 therefore
  // leaves 7 bytes for text: seven ASCII letters, or two Han characters of three bytes each, as a
  // third would need 9.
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

TEST(JsonNesting, CountsOnlyTheBracketsOutsideStrings) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t depth;  // the least bound the text stays within
  };
  // In the last row five closers come before the one opener. The count has to stay at 0 through
  // them, so that the opener still brings it to 1.
  const Case cases[] = {
      {"a scalar", "1", 0},
      {"the program's own files", R"([{"matchedTerms":["a"]}])", 3},
      {"siblings do not add up", "[[],[],{}]", 2},
      {"brackets in a string", R"(["[[[{{{"])", 1},
      {"an escaped quote keeps the string open", R"(["\"[[[", "\\", {}])", 2},
      {"unbalanced closers never go below zero", "]]]}}[", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(vl::json_nested_deeper_than(c.text, c.depth));
    // Together with the check above this pins the exact depth. A depth of 0 is left out because
    // depth - 1 would wrap around in size_t.
    if (c.depth > 0) {
      EXPECT_TRUE(vl::json_nested_deeper_than(c.text, c.depth - 1));
    }
  }
}

TEST(PeerText, HidesTheSecretsSentToThePeerBeforeCutting) {
  const std::string key = "sk-live-0123456789";
  const std::string padded = "  " + key + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::initializer_list<std::string_view> secrets;
    std::size_t max_bytes;
    std::string expected;
  };
  // The last row shows why hiding comes first: 15 letters, "***" and 30 more make 48 bytes, cut to
  // 21 plus the ellipsis. Cutting first would leave "sk-liv", which no longer matches the secret.
  const Case cases[] = {
      {"echoed header", "Incorrect API key provided: Bearer " + key + ".", {key}, 1024,
       "Incorrect API key provided: Bearer ***."},
      {"sent with white space, echoed trimmed", "key " + key + " and " + key, {padded}, 1024, "key *** and ***"},
      {"key and token both hidden", "a=" + key + " t=jwt-abcdef", {key, "jwt-abcdef"}, 1024, "a=*** t=***"},
      {"blank secrets hide nothing", "nothing to hide", {"", "  "}, 1024, "nothing to hide"},
      {"a text too short to be a key hides nothing", "Invalid key", {"  k  ", "key"}, 1024, "Invalid key"},
      {"a key across the bound is dropped whole", std::string(22, 'a') + key, {key}, 24, std::string(21, 'a') + "…"},
      {"a key inside the bound is hidden, then cut", std::string(15, 'a') + key + std::string(30, 'b'), {key}, 24,
       std::string(15, 'a') + "***" + "bbb…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = vl::peer_text(c.text, c.secrets, c.max_bytes);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(out.find("sk-live"), std::string::npos);
  }
  // A body that repeats the key through 16 MiB is handled in one short pass.
  std::string flood;
  while (flood.size() < (16u << 20)) flood += key;
  const std::string out = vl::peer_text(flood, {key});
  EXPECT_LE(out.size(), vl::kMaxOutsideMessageBytes);
  // Keys standing back to back turn into three stars each, so six stars prove that at least the
  // first two were replaced.
  EXPECT_TRUE(out.starts_with("******")) << out.substr(0, 40);
}

}  // namespace
