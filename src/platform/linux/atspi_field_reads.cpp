#include "platform/linux/atspi_field_reads.hpp"

#include <algorithm>
#include <vector>

#include "platform/linux/atspi_protocol.hpp"

namespace vl::platform::reader {

namespace {

// Objects embedded in an element's text (a browser's rich-text editor holds each paragraph as
// one) that one read takes the text of, and how deep inside each other: each costs a handful
// of calls, and the reads need only the first few hundred characters.
constexpr int kMaxEmbeddedObjects = 64;
constexpr int kMaxEmbeddedDepth = 8;

}  // namespace

// An element's text between two offsets as it gives it, and the text of the objects
// embedded there, one piece for each object character.
struct FieldReads::TextWithObjects {
  std::string raw;
  std::vector<EmbeddedText> pieces;
};

// What one read may still spend on embedded objects: objects, and characters (past the
// characters a read keeps, nothing more is read).
struct FieldReads::EmbeddedBudget {
  int objects = kMaxEmbeddedObjects;
  long characters = 0;
};

// Rectangles are asked on the screen, or relative to the window where the toolkit knows
// nothing else (the answer then says so).
AtspiCoordType FieldReads::coordinates(const Field& field) {
  return field.on_screen ? ATSPI_COORD_TYPE_SCREEN : ATSPI_COORD_TYPE_WINDOW;
}

FocusedSelection FieldReads::selection(const Field& field) {
  AtspiAccessible* obj = field.object.get();
  FocusedSelection out;
  auto text = calls_.text_of(obj);
  if (text) {
    out.none_found = "the focused element has no selection";
    if (calls_.selection_count(text.get()) > 0) {
      if (const auto range = calls_.first_selection(text.get())) {
        const gint start = range->first;
        const gint end = std::min<gint>(range->second, range->first + gint(kSelectionReadLimit));
        const auto read = text_with_objects(obj, text.get(), start, end, true, kSelectionReadLimit);
        auto picked = selected_text_from(read.raw, read.pieces, kSelectionReadLimit);
        out.selected_text = std::move(picked.text);
        out.none_found = std::move(picked.none_found);
      }
    }
    const gint count = calls_.character_count(text.get());
    const auto head =
        text_with_objects(obj, text.get(), 0, std::min<gint>(count, kContextReadLimit), false, kContextReadLimit);
    out.element_text =
        last_chars(cut_to_utf16_units(with_embedded_text(head.raw, head.pieces), kContextReadLimit), kContextKeepChars);
    out.takes_text = true;
  } else {
    // No text to read, and no string value to take it from: an editing or document
    // element, or one that says it is editable, still takes typed text.
    out.takes_text = calls_.is_text_role(obj) || calls_.is_editable(obj);
    out.none_found = "the focused element has no text";
  }
  return out;
}

// A text field's whole text, as a writable string value gives it elsewhere: single- and
// multi-line fields that can be edited are read whole; other text (documents, terminals,
// read-only views) up to kElementReadLimit UTF-16 units.
std::optional<std::string> FieldReads::element_text(const Field& field) {
  AtspiAccessible* obj = field.object.get();
  auto text = calls_.text_of(obj);
  if (!text) return std::nullopt;
  bool failed = false;
  const gint count = calls_.character_count(text.get(), &failed);
  if (failed || count <= 0) return std::nullopt;
  const bool whole = calls_.is_editable_entry(obj);
  const long keep = whole ? std::max<long>(count, kElementReadLimit) : long{kElementReadLimit};
  const auto read =
      text_with_objects(obj, text.get(), 0, static_cast<gint>(std::min<long>(count, keep)), false, keep, &failed);
  if (failed) return std::nullopt;
  auto all = with_embedded_text(read.raw, read.pieces);
  if (!whole) all = cut_to_utf16_units(all, kElementReadLimit);
  if (all.empty()) return std::nullopt;
  return all;
}

std::optional<Rect> FieldReads::caret_rect(const Field& field) {
  auto text = calls_.text_of(field.object.get());
  if (!text) return std::nullopt;
  gint caret = calls_.caret_offset(text.get());
  if (caret < 0) return std::nullopt;
  // A caret on an object character, or after one at the end, is in that object's text (a
  // paragraph of a browser's rich-text editor): the object character's own rectangle is
  // the whole paragraph's.
  GPtr<AtspiAccessible> holder = ref(field.object.get());
  for (int depth = 0; depth < kMaxEmbeddedDepth; ++depth) {
    const bool on = calls_.text_between(text.get(), caret, caret + 1) == kObjectCharacter;
    if (!on && !(caret > 0 && calls_.character_count(text.get()) == caret &&
                 calls_.text_between(text.get(), caret - 1, caret) == kObjectCharacter)) {
      break;
    }
    auto inner = calls_.embedded_object_at(holder.get(), on ? caret : caret - 1);
    auto inner_text = inner ? calls_.text_of(inner.get()) : nullptr;
    if (!inner_text) break;
    const gint own = calls_.caret_offset(inner_text.get());
    caret = own >= 0 ? own : on ? 0 : calls_.character_count(inner_text.get());
    holder = std::move(inner);
    text = std::move(inner_text);
  }
  if (auto r = calls_.char_rect(text.get(), caret, coordinates(field)); r && r->bottom > r->top) {
    return Rect{r->left, r->top, r->left + 1, r->bottom};
  }
  // At the end of the text there is no character under the caret: use the one before it.
  if (caret > 0) {
    if (auto r = calls_.char_rect(text.get(), caret - 1, coordinates(field)); r && r->bottom > r->top) {
      return Rect{r->right, r->top, r->right + 1, r->bottom};
    }
  }
  return std::nullopt;
}

std::optional<Rect> FieldReads::element_rect(const Field& field) {
  return calls_.extents(field.object.get(), coordinates(field));
}

// `selected`: each embedded object gives its own selected text (all of its text when it has
// no selection), else all of its text; `characters`: what the read keeps at most.
FieldReads::TextWithObjects FieldReads::text_with_objects(AtspiAccessible* obj, AtspiText* text, gint start, gint end,
                                                          bool selected, long characters, bool* failed) {
  EmbeddedBudget budget{.characters = characters};
  return text_with_objects(obj, text, start, end, selected, 0, budget, failed);
}

FieldReads::TextWithObjects FieldReads::text_with_objects(AtspiAccessible* obj, AtspiText* text, gint start, gint end,
                                                          bool selected, int depth, EmbeddedBudget& budget,
                                                          bool* failed) {
  TextWithObjects out{calls_.text_between(text, start, end, failed), {}};
  gint before = start;
  for (const int offset : object_character_offsets(out.raw, start)) {
    budget.characters -= offset - before;
    before = offset + 1;
    out.pieces.push_back(depth < kMaxEmbeddedDepth && budget.objects > 0 && budget.characters > 0
                             ? embedded_text(obj, offset, selected, depth, budget)
                             : EmbeddedText{});
  }
  budget.characters -= static_cast<long>(start + utf8_characters(out.raw)) - before;
  return out;
}

EmbeddedText FieldReads::embedded_text(AtspiAccessible* obj, gint offset, bool selected, int depth,
                                       EmbeddedBudget& budget) {
  --budget.objects;
  auto inner = calls_.embedded_object_at(obj, offset);
  auto text = inner ? calls_.text_of(inner.get()) : nullptr;
  if (!text) return {};
  gint start = 0, end = calls_.character_count(text.get());
  if (selected && calls_.selection_count(text.get()) > 0) {
    if (const auto range = calls_.first_selection(text.get())) std::tie(start, end) = *range;
  }
  end = static_cast<gint>(std::min<long>(end, start + budget.characters));
  if (end <= start) return {};
  const auto read = text_with_objects(inner.get(), text.get(), start, end, selected, depth + 1, budget);
  return {with_embedded_text(read.raw, read.pieces), calls_.is_block(inner.get())};
}

}  // namespace vl::platform::reader
