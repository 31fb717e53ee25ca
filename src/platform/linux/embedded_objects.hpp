// The text of an accessible element whose children are embedded in it. AT-SPI gives such an
// element's text with one U+FFFC, the object replacement character, standing for each child
// it holds (a paragraph of a browser's rich-text editor, a link, an image); the child's own
// text is read from the child. What is put together here is the text a user sees there: each
// object character replaced by its object's text, a block (a paragraph) on lines of its own,
// an object without text left out. Pure functions over UTF-8 text, on any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::platform {

// U+FFFC in UTF-8.
inline constexpr std::string_view kObjectCharacter = "\xEF\xBF\xBC";

// What one embedded object gives its element's text.
struct EmbeddedText {
  std::string text;    // empty for an object without text (an image) or one that could not be read
  bool block = false;  // laid out as a block of its own (a paragraph), not inside a line of text
};

// The number of characters (code points, as AT-SPI counts offsets) in UTF-8 `text`.
std::size_t utf8_characters(std::string_view text);

// The offsets of the object characters in `text`, whose first character is at offset `first`.
std::vector<int> object_character_offsets(std::string_view text, int first);

// `text` with its i-th object character replaced by pieces[i]'s text; an object character
// without a piece, or with an empty one, is left out. A block's text starts and ends a line.
std::string with_embedded_text(std::string_view text, std::span<const EmbeddedText> pieces);

// The selected text a read gives, or none and why.
struct SelectedText {
  std::string text;        // at most the limit's UTF-16 units, trimmed; empty when none
  std::string none_found;  // with no text: which of the reasons for none it is, for the log
};

// From `raw`, the selection's text as the focused element gives it, and the text of the
// objects it holds (as with_embedded_text): never an object character standing for text
// that could not be read.
SelectedText selected_text_from(std::string_view raw, std::span<const EmbeddedText> pieces, std::size_t limit_units);

}  // namespace vl::platform
