// The reads of a focused field (for the accessibility reader, atspi_reads.hpp), once the
// search (atspi_field_search.hpp) has settled on it: its selection and the text around it,
// its whole text, its caret and its rectangle. A field's text holds an object character for
// each object embedded in it (a browser's rich-text editor holds each paragraph as one): the
// objects' own text is read in their place (embedded_objects.hpp).
//
// A document without text of its own whose blocks hold the text (a mail being composed in a
// WebKitGTK view made editable) is read across its blocks as one text, each block on lines of
// its own.
//
// Every read is bounded: the reads' limits in UTF-16 units (focus.hpp), at most
// kMaxEmbeddedObjects embedded objects, kMaxEmbeddedDepth inside each other, and as many
// blocks of a document: a long mail costs no more than a long field.
//
// One question at a time, on the reader's only GLib thread.
#pragma once

#include <optional>
#include <string>

#include "platform/focus.hpp"
#include "platform/linux/atspi_field_search.hpp"
#include "platform/linux/embedded_objects.hpp"

namespace vl::platform::reader {

class FieldReads {
 public:
  explicit FieldReads(AtspiCalls& calls) : calls_(calls) {}

  // The selection, the end of the first kContextReadLimit units, and whether it takes text;
  // with no selection, why not.
  FocusedSelection selection(const Field& field);
  // Its whole text as far as it gives it (an editable field's whole, other text up to
  // kElementReadLimit units); nullopt when it has none.
  std::optional<std::string> element_text(const Field& field);
  // A caret one pixel wide; nullopt when the field shows none.
  std::optional<Rect> caret_rect(const Field& field);
  std::optional<Rect> element_rect(const Field& field);

 private:
  struct TextWithObjects;
  struct EmbeddedBudget;

  TextWithObjects text_with_objects(AtspiAccessible* obj, AtspiText* text, gint start, gint end, bool selected,
                                    long characters, bool* failed = nullptr);
  TextWithObjects text_with_objects(AtspiAccessible* obj, AtspiText* text, gint start, gint end, bool selected,
                                    int depth, EmbeddedBudget& budget, bool* failed = nullptr);
  EmbeddedText embedded_text(AtspiAccessible* obj, gint offset, bool selected, int depth, EmbeddedBudget& budget);
  static AtspiCoordType coordinates(const Field& field);
  FocusedSelection own_selection(AtspiAccessible* obj);
  FocusedSelection selection_across_blocks(AtspiAccessible* document);
  std::optional<std::string> text_across_blocks(AtspiAccessible* document, long characters);
  std::optional<Rect> caret_in(AtspiAccessible* obj, AtspiText* text, gint caret, AtspiCoordType coordinates);

  AtspiCalls& calls_;
  // The block of a document read across its blocks that held the caret at the last read.
  GPtr<AtspiAccessible> caret_document_, caret_block_;
};

}  // namespace vl::platform::reader
