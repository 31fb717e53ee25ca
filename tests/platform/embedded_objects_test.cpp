// An element's text put together from the objects embedded in it: each object character is
// replaced by its object's text, blocks on lines of their own, and a selection made of
// objects without text is no selected text at all.
#include "platform/linux/embedded_objects.hpp"

#include <gtest/gtest.h>

namespace vl::platform {
namespace {

// Held as a std::string so that the cases below can join it to literals and to itself with +.
const std::string kObj(kObjectCharacter);

TEST(EmbeddedObjects, SelectedTextTakesEachObjectsTextInPlaceOfItsCharacter) {
  constexpr auto kEmpty = "the focused element's selection is empty or white space";
  constexpr auto kOnlyObjects = "the focused element's selection holds only embedded objects without text";
  // `pieces` pairs with the object characters of `raw` in order, the flag marking a block;
  // `none_found` stays empty whenever some text is expected.
  struct Case {
    const char* name;
    std::string raw;
    std::vector<EmbeddedText> pieces;
    std::string text;
    const char* none_found;
    // Counted in UTF-16 units: 你好 takes two and 😀 a surrogate pair, so the last case's limit of 4
    // ends exactly after the emoji.
    std::size_t limit = 512;
  };
  // Fewer pieces than object characters must count as objects without text. The reason differs by
  // whether `raw` holds an object character: white space alone gives kEmpty, a blank block
  // kOnlyObjects.
  const Case cases[] = {
      {"plain text", "  hello world ", {}, "hello world", ""},
      {"one paragraph of a rich-text editor", kObj, {{"hello world", true}}, "hello world", ""},
      {"two paragraphs, each on its own line", kObj + kObj, {{"hello", true}, {"world", true}}, "hello\nworld", ""},
      {"a block between lines of text", "intro" + kObj + "outro", {{"middle", true}}, "intro\nmiddle\noutro", ""},
      {"a block ending in its own line break", kObj + kObj, {{"hello\n", true}, {"world", true}}, "hello\nworld", ""},
      {"a link inside a line", "hello " + kObj + " world", {{"big", false}}, "hello big world", ""},
      {"an image among text", "see " + kObj + "!", {{"", false}}, "see !", ""},
      {"objects without text only", kObj + " " + kObj, {{"", false}, {"", false}}, "", kOnlyObjects},
      {"objects that could not be read", kObj + kObj, {}, "", kOnlyObjects},
      {"a block of white space", kObj, {{" \n ", true}}, "", kOnlyObjects},
      {"white space only", " \n\t", {}, "", kEmpty},
      {"nothing", "", {}, "", kEmpty},
      {"cut to the limit in UTF-16 units", kObj, {{"你好😀世界", true}}, "你好😀", "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto picked = selected_text_from(c.raw, c.pieces, c.limit);
    EXPECT_EQ(picked.text, c.text);
    EXPECT_EQ(picked.none_found, c.none_found);
  }
}

TEST(EmbeddedObjects, ObjectCharactersAreFoundAtTheirCharacterOffsets) {
  struct Case {
    const char* name;
    std::string text;
    // The offset of the text's first character within the element; expected offsets are counted
    // from there, not from the start of `text`.
    int first;
    std::vector<int> offsets;
  };
  // Offsets count whole characters: from 10, "ab" fills 10 and 11, so the objects stand at 12 and
  // 14. 你好😀 is ten bytes but three characters, which puts the next object at 3.
  const Case cases[] = {
      {"none", "hello", 0, {}},
      {"after text, from the read's first offset", "ab" + kObj + "c" + kObj, 10, {12, 14}},
      {"after characters of several bytes", "你好😀" + kObj + kObj, 0, {3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(object_character_offsets(c.text, c.first), c.offsets);
  }
}

}  // namespace
}  // namespace vl::platform
