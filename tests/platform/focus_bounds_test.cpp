#include <gtest/gtest.h>

#include <string>

#include "platform/linux/atspi_protocol.hpp"
#include "platform/linux/platform_linux.hpp"

namespace vl::platform {
namespace {

// Window titles and focused-element reads are bounded in UTF-16 units; a character that
// takes two units is kept whole or left out, never cut in half.
TEST(CutToUtf16Units, KeepsWholeCharactersWithinTheBound) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t units;
    std::string expected;
  };
  const std::string title_600(600, 't');
  const Case cases[] = {
      {"short text stays", "窗口标题", 511, "窗口标题"},
      {"ASCII cut at the bound", "abcdef", 4, "abcd"},
      {"Chinese counts one unit each", "一二三四五", 3, "一二三"},
      {"an emoji takes two units", "ab😀c", 4, "ab😀"},
      {"an emoji that would be cut is left out", "abc😀", 4, "abc"},
      {"a long title keeps 511 units", title_600, 511, std::string(511, 't')},
      {"nothing", "", 511, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_to_utf16_units(c.text, c.units), c.expected) << c.name;
}

}  // namespace
}  // namespace vl::platform
