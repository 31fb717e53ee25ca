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
// Objects looked at for a document's blocks (containers without text included). Each costs
// calls to a web process behind its sandbox's proxy, a few milliseconds each: a mail's first
// lines for its selection and the text around it, and (as the pill asks several times a
// second) for its caret, with its last lines, where a new mail's caret is; more for its whole
// text, which a dictation reads once. A long mail costs no more than a long field.
constexpr int kMaxBlockObjects = 16;
constexpr int kMaxLastBlocks = 8;
constexpr int kMaxBlockObjectsForText = kMaxEmbeddedObjects;

// A document read across its blocks, as if its text held one object character for each.
std::string blocks_as_text(std::vector<EmbeddedText> blocks, std::string* raw = nullptr) {
  std::string characters;
  for (std::size_t i = 0; i < blocks.size(); ++i) characters += kObjectCharacter;
  if (raw) *raw = characters;
  return with_embedded_text(characters, blocks);
}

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
  switch (field.text) {
    case FieldText::own: return own_selection(obj);
    case FieldText::blocks: return selection_across_blocks(obj);
    case FieldText::none: break;
  }
  // No text to read, and no string value to take it from: an editing or document element,
  // or one that says it is editable, still takes typed text.
  return {.takes_text = calls_.is_text_role(obj) || calls_.is_editable(obj),
          .none_found = "the focused element has no text"};
}

FocusedSelection FieldReads::own_selection(AtspiAccessible* obj) {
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
  if (field.text == FieldText::blocks) return text_across_blocks(obj, kElementReadLimit);
  if (field.text == FieldText::none) return std::nullopt;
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
  if (field.text == FieldText::none) return std::nullopt;
  if (field.text == FieldText::blocks) {
    // The block that holds the caret: the others say it is at none of their characters. The
    // one that held it last is asked first, so the pill's samples do not go through a long
    // mail each time.
    if (caret_block_ && caret_document_ && same_object(caret_document_.get(), field.object.get())) {
      if (auto text = calls_.text_of(caret_block_.get())) {
        if (const gint caret = calls_.caret_offset(text.get()); caret >= 0) {
          return caret_in(caret_block_.get(), text.get(), caret, coordinates(field));
        }
      }
    }
    caret_block_.reset();
    caret_document_ = ref(field.object.get());
    std::optional<Rect> out;
    const auto holds_caret = [&](AtspiAccessible* block, AtspiText* text) {
      const gint caret = calls_.caret_offset(text);
      if (caret < 0) return false;
      caret_block_ = ref(block);
      out = caret_in(block, text, caret, coordinates(field));
      return true;
    };
    calls_.for_each_block(field.object.get(), kMaxBlockObjects,
                          [&](AtspiAccessible* block, AtspiText* text) { return !holds_caret(block, text); });
    const gint n = out ? 0 : calls_.child_count(field.object.get());
    for (gint i = n - 1; i >= std::max(n - kMaxLastBlocks, kMaxBlockObjects); --i) {
      auto block = calls_.child_at(field.object.get(), i);
      auto text = block ? calls_.text_of(block.get()) : nullptr;
      if (text && holds_caret(block.get(), text.get())) break;
    }
    return out;
  }
  auto text = calls_.text_of(field.object.get());
  if (!text) return std::nullopt;
  const gint caret = calls_.caret_offset(text.get());
  if (caret < 0) return std::nullopt;
  return caret_in(field.object.get(), text.get(), caret, coordinates(field));
}

std::optional<Rect> FieldReads::caret_in(AtspiAccessible* obj, AtspiText* field_text, gint caret,
                                         AtspiCoordType coordinates) {
  // A caret on an object character, or after one at the end, is in that object's text (a
  // paragraph of a browser's rich-text editor): the object character's own rectangle is
  // the whole paragraph's.
  GPtr<AtspiAccessible> holder = ref(obj);
  GPtr<AtspiText> text(static_cast<AtspiText*>(g_object_ref(field_text)));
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
  if (auto r = calls_.char_rect(text.get(), caret, coordinates); r && r->bottom > r->top) {
    return Rect{r->left, r->top, r->left + 1, r->bottom};
  }
  // At the end of the text there is no character under the caret: use the one before it.
  if (caret > 0) {
    if (auto r = calls_.char_rect(text.get(), caret - 1, coordinates); r && r->bottom > r->top) {
      return Rect{r->right, r->top, r->right + 1, r->bottom};
    }
  }
  return std::nullopt;
}

std::optional<Rect> FieldReads::element_rect(const Field& field) {
  return calls_.extents(field.object.get(), coordinates(field));
}

// Across a document's blocks: the selected text of each block that holds a part of the
// selection, in order (a selection over two paragraphs reads as two lines), and the end of
// the first kContextReadLimit units of their text.
FocusedSelection FieldReads::selection_across_blocks(AtspiAccessible* document) {
  std::vector<EmbeddedText> selected;
  std::vector<EmbeddedText> head;
  long selected_left = kSelectionReadLimit, head_left = kContextReadLimit;
  bool selection_over = false;
  calls_.for_each_block(document, kMaxBlockObjects, [&](AtspiAccessible* block, AtspiText* text) {
    if (head_left > 0) {
      const gint count = calls_.character_count(text);
      const auto read = text_with_objects(block, text, 0, static_cast<gint>(std::min<long>(count, head_left)), false,
                                          head_left);
      head.push_back({with_embedded_text(read.raw, read.pieces), true});
      head_left -= static_cast<long>(utf8_characters(head.back().text)) + 1;
    }
    if (!selection_over && selected_left > 0) {
      const auto range = calls_.selection_count(text) > 0 ? calls_.first_selection(text) : std::nullopt;
      if (range && range->second > range->first) {
        const gint end = static_cast<gint>(std::min<long>(range->second, range->first + selected_left));
        const auto read = text_with_objects(block, text, range->first, end, true, selected_left);
        selected.push_back({with_embedded_text(read.raw, read.pieces), true});
        selected_left -= static_cast<long>(utf8_characters(selected.back().text)) + 1;
      } else {
        selection_over = !selected.empty();  // the selection is one range: past its end, nothing more
      }
    }
    return head_left > 0 || (!selection_over && selected_left > 0);
  });
  FocusedSelection out{.takes_text = true, .none_found = "the focused element has no selection"};
  if (!selected.empty()) {
    std::string raw;
    blocks_as_text(selected, &raw);
    auto picked = selected_text_from(raw, selected, kSelectionReadLimit);
    out.selected_text = std::move(picked.text);
    out.none_found = std::move(picked.none_found);
  }
  out.element_text = last_chars(cut_to_utf16_units(blocks_as_text(std::move(head)), kContextReadLimit), kContextKeepChars);
  return out;
}

// A document's blocks' text, up to `characters`.
std::optional<std::string> FieldReads::text_across_blocks(AtspiAccessible* document, long characters) {
  std::vector<EmbeddedText> blocks;
  long left = characters;
  calls_.for_each_block(document, kMaxBlockObjectsForText, [&](AtspiAccessible* block, AtspiText* text) {
    const gint count = calls_.character_count(text);
    const auto read = text_with_objects(block, text, 0, static_cast<gint>(std::min<long>(count, left)), false, left);
    blocks.push_back({with_embedded_text(read.raw, read.pieces), true});
    left -= static_cast<long>(utf8_characters(blocks.back().text)) + 1;
    return left > 0;
  });
  auto all = cut_to_utf16_units(blocks_as_text(std::move(blocks)), static_cast<std::size_t>(characters));
  if (all.empty()) return std::nullopt;
  return all;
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
