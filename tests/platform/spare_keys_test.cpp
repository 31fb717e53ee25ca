#include <gtest/gtest.h>

#include <vector>

#include "platform/linux/platform_linux.hpp"

namespace vl::platform {
namespace {

// Keycodes 8..14, four keysyms each, as the server hands the mapping out.
TEST(ChooseSpareKeys, EmptyKeycodesAndTheUnicodeMappingsOfAGoneBackend) {
  constexpr unsigned long kMing = 0x100660E, kTian = 0x1005929, kLetterA = 0x61, kEacute = 0xE9;
  const std::vector<unsigned long> mapping = {
      0,     0,     0,     0,      // 8: empty, but never used
      kMing, kMing, kMing, kMing,  // 9: left over by a gone backend
      0,     0,     0,     0,      // 10: empty
      kTian, kTian, kTian, kTian,  // 11: the same form, but nobody left it: a layout's key
      kLetterA, 0x41, 0,   0,      // 12: left over, but the user has put a letter there since
      kTian, 0x1005930, 0, 0,      // 13: left over, two characters: remapped since
      kEacute, kEacute, kEacute, kEacute,  // 14: left over holding a Latin-1 letter
  };
  const std::vector<unsigned int> left_over = {9, 12, 13, 14, 200};
  const std::vector<SpareKey> expected = {{9, kMing}, {10, 0}, {14, kEacute}};
  EXPECT_EQ(choose_spare_keys(mapping, 4, 8, left_over), expected);
  EXPECT_EQ(choose_spare_keys(mapping, 4, 8, {}), (std::vector<SpareKey>{{10, 0}}));
  EXPECT_TRUE(choose_spare_keys(mapping, 0, 8, left_over).empty());
}

}  // namespace
}  // namespace vl::platform
