/*
 * Replaces the object characters in a text with the text of the objects they stand for, and finds
 * the positions of those characters. Pieces and object characters are matched by order alone, so
 * pieces must follow the order in the text. A selection is spliced, cut and then trimmed; if
 * nothing remains, a reason is returned instead.
 */
#include "platform/linux/embedded_objects.hpp"

#include "platform/linux/atspi_protocol.hpp"

namespace vl::platform {

namespace {

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::size_t utf8_characters(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += continuation_byte(c) ? 0 : 1;
  return n;
}

std::vector<int> object_character_offsets(std::string_view text, int first) {
  std::vector<int> out;
  int offset = first;
  for (std::size_t at = 0; (at = text.find(kObjectCharacter)) != std::string_view::npos;) {
    offset += static_cast<int>(utf8_characters(text.substr(0, at)));
    // The object character takes one position itself: with first 10, "ab", object, "c", object
    // gives 12 and 14.
    out.push_back(offset++);
    text.remove_prefix(at + kObjectCharacter.size());
  }
  return out;
}

std::string with_embedded_text(std::string_view text, std::span<const EmbeddedText> pieces) {
  std::string out;
  bool after_block = false;
  const auto append = [&](std::string_view part, bool block) {
    // An empty part leaves after_block as it was, so the break owed after a block still comes
    // before the next real text.
    if (part.empty()) return;
    if ((block || after_block) && !out.empty() && out.back() != '\n' && part.front() != '\n') out += '\n';
    out += part;
    after_block = block;
  };
  std::size_t piece = 0;
  for (std::size_t at; (at = text.find(kObjectCharacter)) != std::string_view::npos; ++piece) {
    append(text.substr(0, at), false);
    // An object character beyond the last piece is dropped.
    if (piece < pieces.size()) append(pieces[piece].text, pieces[piece].block);
    text.remove_prefix(at + kObjectCharacter.size());
  }
  append(text, false);
  return out;
}

SelectedText selected_text_from(std::string_view raw, std::span<const EmbeddedText> pieces, std::size_t limit_units) {
  // Cutting comes first, so leading white space counts towards limit_units.
  auto text = trimmed_text(cut_to_utf16_units(with_embedded_text(raw, pieces), limit_units));
  if (!text.empty()) return {std::move(text), ""};
  // An object character is no text: a rewrite of one would replace the user's real selection
  // with an answer about nothing.
  return {"", raw.find(kObjectCharacter) != std::string_view::npos
                  ? "the focused element's selection holds only embedded objects without text"
                  : "the focused element's selection is empty or white space"};
}

}  // namespace vl::platform
