#include "platform/linux/atspi_reads.hpp"

#include <atspi/atspi.h>
#include <glib-unix.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/linux/atspi_protocol.hpp"
#include "platform/linux/atspi_toolkits.hpp"
#include "platform/linux/embedded_objects.hpp"

namespace vl::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Objects one question looks at, in all.
constexpr int kMaxObjects = 4000;
// Children of one object looked at: an application's windows past this are not looked at,
// and an object claiming more (a table of a million cells) is not entered.
constexpr gint kMaxChildren = 400;
// Applications on the desktop looked at.
constexpr gint kMaxApplications = 1000;
// The search for the focused object gives up past this.
constexpr std::chrono::milliseconds kFocusSearchBudget{300};
// The longest a question is worked on, whatever the program says it waits.
constexpr std::chrono::seconds kMaxQuestionTime{10};
// Meeting the registry before the first question.
constexpr std::chrono::seconds kPrepareLimit{5};
// libatspi keeps every object it has met for as long as that object's application runs. A
// reader that has met this many objects ends after its answer (the program starts a fresh
// one for the next question), so an application that names new objects on every question
// cannot grow the reader without end.
constexpr long kMaxObjectsMet = 100'000;
// Objects embedded in an element's text (a browser's rich-text editor holds each paragraph as
// one) that one read takes the text of, and how deep inside each other: each costs a handful
// of calls, and the reads need only the first few hundred characters.
constexpr int kMaxEmbeddedObjects = 64;
constexpr int kMaxEmbeddedDepth = 8;
// Ancestors of an object looked at on the way up to its application.
constexpr int kMaxAncestors = 256;
// Objects looked at below a focused object without text for the field it stands for (its
// focus proxy): a composite widget's own parts, a few levels deep.
constexpr int kMaxBelowFocus = 200;
// Objects looked at beside a focused object without text for a field focused with it (the
// line a spreadsheet's cell is edited in, a panel and its paragraph): a few, since the look is
// made again at every question while no field is found.
constexpr int kMaxBesideFocus = 40;
// Looks for the focused field in one question, each after the field found before had lost the
// focus by the end of its read.
constexpr int kMaxLooksWhileTheFocusMoves = 2;
// Looks at a focused object without text that ran out of time, in a row, after which an
// application that stays busy is not looked at again until its focus moves or the next
// dictation begins.
constexpr int kMaxCutShortInARow = 2;

template <class T>
struct GUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// The question ends unanswered: an application let a call run into its time-out, a bound of
// the walk was reached, or the program no longer waits for the answer.
struct NoAnswer {};

// The focused-element reads, on the reader's only thread. Every call that may reach an
// application goes through `call`, which ends the question at the first call that used up
// the time-out (whatever else the question needed from that application would cost as
// much), and before any call once the program has stopped waiting.
class Reads {
 public:
  explicit Reads(std::chrono::milliseconds call_timeout)
      : call_timeout_(call_timeout), silence_(call_timeout * 9 / 10) {}

  // `deadline`: when the program stops waiting; `moved_on`: whether it has stopped earlier
  // (another question or the end of the program has arrived).
  // `first_of_dictation`: a focused object no longer looked at again, its application having
  // stayed busy, is looked at again (the dictation may be long after).
  AccessibleAnswer answer(AccessibleAsk what, pid_t pid, bool first_of_dictation, Clock::time_point deadline,
                          std::function<bool()> moved_on) {
    deadline_ = deadline;
    if (first_of_dictation) kept_.cut_short_in_a_row = 0;
    moved_on_ = std::move(moved_on);
    AccessibleAnswer out;
    none_found_.clear();
    focus_unnamed_ = false;
    try {
      const bool text_wanted = what == AccessibleAsk::selection || what == AccessibleAsk::element_text;
      // The focus may move on while the field is looked at and read (the user tabs to the
      // next field): the object was focused when the look began, and an answer read from it
      // once it has lost the focus would put the pill beside the field the user has left. So
      // it is asked again after the read; a field the focus has left is looked for afresh,
      // once, and a focus moving on again meanwhile gives no answer from either field.
      bool read = false;
      for (int look = 1; look <= kMaxLooksWhileTheFocusMoves && !read; ++look) {
        auto focused = focused_object(pid, text_wanted);
        if (!focused) break;
        switch (what) {
          case AccessibleAsk::selection: out.selection = read_selection(focused.get()); break;
          case AccessibleAsk::element_text: out.text = read_element_text(focused.get()); break;
          case AccessibleAsk::caret_rect: out.rect = read_caret_rect(focused.get()); break;
          case AccessibleAsk::element_rect: out.rect = read_element_rect(focused.get()); break;
        }
        out.rect_in_window = out.rect && !on_screen_;
        read = has_state(focused.get(), ATSPI_STATE_FOCUSED);
        if (!read) {
          kept_ = {};
          out = AccessibleAnswer{};
          none_found_ = "the focus moved on while the focused element was read";
          focus_unnamed_ = true;  // the next read may find where it went
        }
      }
      if (!read) {
        out.selection.none_found = none_found_;
        out.selection.focus_unnamed = focus_unnamed_;
      }
      out.answered = true;
    } catch (const NoAnswer&) {
      // The kept object belongs to an application that does not answer: the next question
      // about it searches afresh.
      kept_ = {};
      out = AccessibleAnswer{};
    }
    moved_on_ = nullptr;
    return out;
  }

  // Connects to the accessibility bus and meets the registry before the first question, so
  // that question is not the one to wait for it.
  void prepare() {
    deadline_ = Clock::now() + kPrepareLimit;
    try {
      if (ensure_atspi()) applications();
    } catch (const NoAnswer&) {
    }
  }

  // When to stop working on a question the program waits for until `until`: early enough
  // that a call already under way when it comes (at most the call time-out) still ends
  // before the program stops waiting; at `until` itself when that is too close.
  Clock::time_point stop_time(Clock::time_point until) const {
    const auto now = Clock::now();
    until = std::min(until, now + kMaxQuestionTime);
    return until - call_timeout_ > now ? until - call_timeout_ : until;
  }

  // This reader has met enough objects to be replaced by a fresh one.
  bool worn_out() const { return objects_met_ > kMaxObjectsMet; }

 private:
  bool given_up() const { return Clock::now() >= deadline_ || (moved_on_ && moved_on_()); }

  template <class F>
  auto call(F&& f) {
    if (given_up()) throw NoAnswer{};
    const auto began = Clock::now();
    auto result = f();
    // A call that timed out has nothing to give back (a null object, -1, no text).
    if (judging_ && Clock::now() - began >= silence_) throw NoAnswer{};
    return result;
  }

  // The calls made meanwhile go to the registry and the bus, not to the application asked
  // about: one of them that is slow says nothing about that application.
  struct NotJudging {
    explicit NotJudging(Reads& reads) : reads(reads) { reads.judging_ = false; }
    ~NotJudging() { reads.judging_ = true; }
    Reads& reads;
  };

  // A call that reports a failure through a GError, which only means "nothing" here (and,
  // when asked, that it failed).
  template <class F>
  auto call_or_nothing(F&& f, bool* failed = nullptr) {
    return call([&] {
      GError* error = nullptr;
      auto result = f(&error);
      if (failed) *failed = error != nullptr;
      g_clear_error(&error);
      return result;
    });
  }

  static std::optional<Rect> take_rect(AtspiRect* r) {
    if (!r) return std::nullopt;
    Rect out{r->x, r->y, r->x + r->width, r->y + r->height};
    g_free(r);
    return out;
  }

  GPtr<AtspiStateSet> states_of(AtspiAccessible* obj) {
    return GPtr<AtspiStateSet>(call([&] { return atspi_accessible_get_state_set(obj); }));
  }

  static bool contains(AtspiStateSet* set, AtspiStateType state) {
    return set && atspi_state_set_contains(set, state);
  }

  bool has_state(AtspiAccessible* obj, AtspiStateType state) { return contains(states_of(obj).get(), state); }

  bool is_editable(AtspiAccessible* obj) {
    const auto set = states_of(obj);
    return contains(set.get(), ATSPI_STATE_EDITABLE) && !contains(set.get(), ATSPI_STATE_READ_ONLY);
  }

  AtspiRole role_of(AtspiAccessible* obj) {
    return call_or_nothing([&](GError** error) { return atspi_accessible_get_role(obj, error); });
  }

  gint child_count(AtspiAccessible* obj) {
    return call_or_nothing([&](GError** error) { return atspi_accessible_get_child_count(obj, error); });
  }

  GPtr<AtspiAccessible> child_at(AtspiAccessible* obj, gint i) {
    GPtr<AtspiAccessible> child(
        call_or_nothing([&](GError** error) { return atspi_accessible_get_child_at_index(obj, i, error); }));
    if (child) ++objects_met_;
    return child;
  }

  std::string text_of(AtspiText* text, gint start, gint end, bool* failed = nullptr) {
    return call_or_nothing([&](GError** error) { return take_string(atspi_text_get_text(text, start, end, error)); },
                           failed);
  }

  gint character_count(AtspiText* text, bool* failed = nullptr) {
    return call_or_nothing([&](GError** error) { return atspi_text_get_character_count(text, error); }, failed);
  }

  // Rectangles are asked on the screen, or relative to the window where the toolkit knows
  // nothing else (the answer then says so).
  AtspiCoordType coordinates() const { return on_screen_ ? ATSPI_COORD_TYPE_SCREEN : ATSPI_COORD_TYPE_WINDOW; }

  std::optional<Rect> char_rect(AtspiText* text, gint offset) {
    return take_rect(call_or_nothing(
        [&](GError** error) { return atspi_text_get_character_extents(text, offset, coordinates(), error); }));
  }

  FocusedSelection read_selection(AtspiAccessible* obj) {
    FocusedSelection out;
    GPtr<AtspiText> text(call([&] { return atspi_accessible_get_text_iface(obj); }));
    if (text) {
      const gint n = call_or_nothing([&](GError** error) { return atspi_text_get_n_selections(text.get(), error); });
      out.none_found = "the focused element has no selection";
      if (n > 0) {
        AtspiRange* range = call_or_nothing([&](GError** error) { return atspi_text_get_selection(text.get(), 0, error); });
        if (range) {
          const gint start = range->start_offset;
          const gint end = std::min<gint>(range->end_offset, range->start_offset + gint(kSelectionReadLimit));
          g_free(range);
          const auto read = text_with_objects(obj, text.get(), start, end, true, kSelectionReadLimit);
          auto picked = selected_text_from(read.raw, read.pieces, kSelectionReadLimit);
          out.selected_text = std::move(picked.text);
          out.none_found = std::move(picked.none_found);
        }
      }
      const gint count = character_count(text.get());
      const auto head =
          text_with_objects(obj, text.get(), 0, std::min<gint>(count, kContextReadLimit), false, kContextReadLimit);
      out.element_text =
          last_chars(cut_to_utf16_units(with_embedded_text(head.raw, head.pieces), kContextReadLimit), kContextKeepChars);
      out.takes_text = true;
    } else {
      // No text to read, and no string value to take it from: an editing or document
      // element, or one that says it is editable, still takes typed text.
      out.takes_text = is_text_role(obj) || is_editable(obj);
      out.none_found = "the focused element has no text";
    }
    return out;
  }

  // A text field's whole text, as a writable string value gives it elsewhere: single- and
  // multi-line fields that can be edited are read whole; other text (documents, terminals,
  // read-only views) up to kElementReadLimit UTF-16 units.
  std::optional<std::string> read_element_text(AtspiAccessible* obj) {
    GPtr<AtspiText> text(call([&] { return atspi_accessible_get_text_iface(obj); }));
    if (!text) return std::nullopt;
    bool failed = false;
    const gint count = character_count(text.get(), &failed);
    if (failed || count <= 0) return std::nullopt;
    const bool whole = is_editable_entry(obj);
    const long keep = whole ? std::max<long>(count, kElementReadLimit) : long{kElementReadLimit};
    const auto read =
        text_with_objects(obj, text.get(), 0, static_cast<gint>(std::min<long>(count, keep)), false, keep, &failed);
    if (failed) return std::nullopt;
    auto all = with_embedded_text(read.raw, read.pieces);
    if (!whole) all = cut_to_utf16_units(all, kElementReadLimit);
    if (all.empty()) return std::nullopt;
    return all;
  }

  std::optional<Rect> read_caret_rect(AtspiAccessible* obj) {
    GPtr<AtspiText> text(call([&] { return atspi_accessible_get_text_iface(obj); }));
    if (!text) return std::nullopt;
    gint caret = call_or_nothing([&](GError** error) { return atspi_text_get_caret_offset(text.get(), error); });
    if (caret < 0) return std::nullopt;
    // A caret on an object character, or after one at the end, is in that object's text (a
    // paragraph of a browser's rich-text editor): the object character's own rectangle is
    // the whole paragraph's.
    GPtr<AtspiAccessible> holder(static_cast<AtspiAccessible*>(g_object_ref(obj)));
    for (int depth = 0; depth < kMaxEmbeddedDepth; ++depth) {
      const bool on = text_of(text.get(), caret, caret + 1) == kObjectCharacter;
      if (!on && !(caret > 0 && character_count(text.get()) == caret &&
                   text_of(text.get(), caret - 1, caret) == kObjectCharacter)) {
        break;
      }
      auto inner = embedded_object_at(holder.get(), on ? caret : caret - 1);
      GPtr<AtspiText> inner_text(inner ? call([&] { return atspi_accessible_get_text_iface(inner.get()); }) : nullptr);
      if (!inner_text) break;
      const gint own = call_or_nothing([&](GError** error) { return atspi_text_get_caret_offset(inner_text.get(), error); });
      caret = own >= 0 ? own : on ? 0 : character_count(inner_text.get());
      holder = std::move(inner);
      text = std::move(inner_text);
    }
    if (auto r = char_rect(text.get(), caret); r && r->bottom > r->top) {
      return Rect{r->left, r->top, r->left + 1, r->bottom};
    }
    // At the end of the text there is no character under the caret: use the one before it.
    if (caret > 0) {
      if (auto r = char_rect(text.get(), caret - 1); r && r->bottom > r->top) {
        return Rect{r->right, r->top, r->right + 1, r->bottom};
      }
    }
    return std::nullopt;
  }

  std::optional<Rect> read_element_rect(AtspiAccessible* obj) {
    GPtr<AtspiComponent> component(call([&] { return atspi_accessible_get_component_iface(obj); }));
    if (!component) return std::nullopt;
    return take_rect(call_or_nothing(
        [&](GError** error) { return atspi_component_get_extents(component.get(), coordinates(), error); }));
  }

  // An element's text between two offsets as it gives it, and the text of the objects
  // embedded there, one piece for each object character.
  struct TextWithObjects {
    std::string raw;
    std::vector<EmbeddedText> pieces;
  };

  // What one read may still spend on embedded objects: objects, and characters (past the
  // characters a read keeps, nothing more is read).
  struct EmbeddedBudget {
    int objects = kMaxEmbeddedObjects;
    long characters = 0;
  };

  // `selected`: each embedded object gives its own selected text (all of its text when it has
  // no selection), else all of its text; `characters`: what the read keeps at most.
  TextWithObjects text_with_objects(AtspiAccessible* obj, AtspiText* text, gint start, gint end, bool selected,
                                    long characters, bool* failed = nullptr) {
    EmbeddedBudget budget{.characters = characters};
    return text_with_objects(obj, text, start, end, selected, 0, budget, failed);
  }

  TextWithObjects text_with_objects(AtspiAccessible* obj, AtspiText* text, gint start, gint end, bool selected,
                                    int depth, EmbeddedBudget& budget, bool* failed = nullptr) {
    TextWithObjects out{text_of(text, start, end, failed), {}};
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

  EmbeddedText embedded_text(AtspiAccessible* obj, gint offset, bool selected, int depth, EmbeddedBudget& budget) {
    --budget.objects;
    auto inner = embedded_object_at(obj, offset);
    GPtr<AtspiText> text(inner ? call([&] { return atspi_accessible_get_text_iface(inner.get()); }) : nullptr);
    if (!text) return {};
    gint start = 0, end = character_count(text.get());
    if (selected && call_or_nothing([&](GError** error) { return atspi_text_get_n_selections(text.get(), error); }) > 0) {
      if (AtspiRange* range =
              call_or_nothing([&](GError** error) { return atspi_text_get_selection(text.get(), 0, error); })) {
        start = range->start_offset;
        end = range->end_offset;
        g_free(range);
      }
    }
    end = static_cast<gint>(std::min<long>(end, start + budget.characters));
    if (end <= start) return {};
    const auto read = text_with_objects(inner.get(), text.get(), start, end, selected, depth + 1, budget);
    return {with_embedded_text(read.raw, read.pieces), is_block(inner.get())};
  }

  // The object an object character of `obj`'s text stands for.
  GPtr<AtspiAccessible> embedded_object_at(AtspiAccessible* obj, gint offset) {
    GPtr<AtspiHypertext> links(call([&] { return atspi_accessible_get_hypertext_iface(obj); }));
    if (!links) return nullptr;
    const gint index =
        call_or_nothing([&](GError** error) { return atspi_hypertext_get_link_index(links.get(), offset, error); });
    if (index < 0) return nullptr;
    GPtr<AtspiHyperlink> link(
        call_or_nothing([&](GError** error) { return atspi_hypertext_get_link(links.get(), index, error); }));
    if (!link) return nullptr;
    GPtr<AtspiAccessible> inner(
        call_or_nothing([&](GError** error) { return atspi_hyperlink_get_object(link.get(), 0, error); }));
    if (inner) ++objects_met_;
    return inner;
  }

  // Laid out as a block (the CSS display a browser names), so its text is on lines of its own.
  bool is_block(AtspiAccessible* obj) {
    GHashTable* attributes = call_or_nothing([&](GError** error) { return atspi_accessible_get_attributes(obj, error); });
    if (!attributes) return false;
    const auto* display = static_cast<const char*>(g_hash_table_lookup(attributes, "display"));
    const bool block = display && *display && std::string_view(display).substr(0, 6) != "inline";
    g_hash_table_unref(attributes);
    return block;
  }

  // Whether the element is a text field or a document (what takes typed text even when it
  // shows no text interface).
  bool is_text_role(AtspiAccessible* obj) { return platform::is_text_role(role_of(obj)); }

  // Whether the object is a field (atspi_toolkits.hpp): what a focused object without text of
  // its own may stand for.
  bool is_field(AtspiAccessible* obj) {
    const auto set = states_of(obj);
    std::uint64_t states = 0;
    for (const AtspiStateType state : {ATSPI_STATE_EDITABLE, ATSPI_STATE_READ_ONLY}) {
      if (contains(set.get(), state)) states |= std::uint64_t{1} << state;
    }
    return platform::is_field(role_of(obj), states);
  }

  // An editable text field (single- or multi-line), as opposed to a document: its text is read
  // whole.
  bool is_editable_entry(AtspiAccessible* obj) {
    const AtspiRole role = role_of(obj);
    if (role != ATSPI_ROLE_ENTRY && role != ATSPI_ROLE_TEXT) return false;
    GPtr<AtspiEditableText> editable(call([&] { return atspi_accessible_get_editable_text_iface(obj); }));
    return editable && is_editable(obj);
  }

  bool has_text(AtspiAccessible* obj) {
    return GPtr<AtspiText>(call([&] { return atspi_accessible_get_text_iface(obj); })) != nullptr;
  }

  // A search spent its objects or its time.
  struct SearchSpent : NoAnswer {};

  // What one search may still spend: objects and time. Past either the question ends.
  struct SearchBudget {
    int objects = kMaxObjects;
    Clock::time_point deadline;
    bool out_of_time = false;  // spent by its time, not its objects
    void spend() {
      out_of_time = Clock::now() >= deadline;
      if (--objects < 0 || out_of_time) throw SearchSpent{};
    }
  };

  // What a search for the focused field found.
  struct Found {
    GPtr<AtspiAccessible> object;  // null: nothing there has the focus
    AtspiStateType shown = ATSPI_STATE_SHOWING;  // what a look below it enters
    bool has_text = false;  // it offers text: the field itself
    // A look below or beside it ran out of time: a slower moment of the application, not the
    // shape of its tree, decided the answer, and a later look may find more.
    bool cut_short = false;
  };

  static GPtr<AtspiAccessible> ref(AtspiAccessible* obj) {
    return GPtr<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(obj)));
  }

  static bool same_object(AtspiAccessible* a, AtspiAccessible* b) {
    if (a == b) return true;
    const AtspiObject* x = ATSPI_OBJECT(a);
    const AtspiObject* y = ATSPI_OBJECT(b);
    return x->app == y->app && x->path && y->path && std::string_view(x->path) == y->path;
  }

  // Whether the walk enters an object whose states are `states`: one that is focused or has
  // the state `shown`, and one with no state at all, which is how a socket shows (an object
  // holding the objects another process puts on the bus, as a WebKitGTK view holds its page's).
  static bool enters(AtspiStateSet* states, AtspiStateType shown) {
    return contains(states, shown) || contains(states, ATSPI_STATE_FOCUSED) ||
           (states && atspi_state_set_is_empty(states));
  }

  // Depth-first search for the focused object at or below `node` (whose state set is
  // `states`), entering what `enters` says. An object claiming more than kMaxChildren children
  // is not entered.
  Found find_focused(AtspiAccessible* node, AtspiStateSet* states, AtspiStateType shown, SearchBudget& budget) {
    if (contains(states, ATSPI_STATE_FOCUSED)) return innermost_focused(node, shown, budget);
    return focused_below(node, shown, budget);
  }

  Found focused_below(AtspiAccessible* node, AtspiStateType shown, SearchBudget& budget) {
    const gint n = child_count(node);
    if (n <= 0 || n > kMaxChildren) return {};
    for (gint i = 0; i < n; ++i) {
      budget.spend();
      auto child = child_at(node, i);
      if (!child) continue;
      const auto child_states = states_of(child.get());
      if (!enters(child_states.get(), shown)) continue;
      if (auto found = find_focused(child.get(), child_states.get(), shown, budget); found.object) return found;
    }
    return {};
  }

  // The field behind a focused object. Qt says a widget is focused when the keyboard focus is
  // on its focus proxy, a part of it: an editable combo box and its line edit, KDE's editor
  // view and the text area a few levels below it are focused together. The field is then the
  // innermost focused object, when it is a field at all: GTK 3 marks a list's cursor cell
  // focused beside the list, and that cell's text is no text before a cursor. A focused object
  // with text of its own is the field already (and a browser's focused document would cost a
  // walk of the whole page); below one without, a focused descendant is looked for within
  // kMaxBelowFocus objects of the search's budget, and the object itself stands when none is
  // found there.
  Found innermost_focused(AtspiAccessible* focused, AtspiStateType shown, SearchBudget& budget) {
    if (has_text(focused)) return {ref(focused), shown, true, false};
    Found inner = bounded_look(budget, kMaxBelowFocus, [&](SearchBudget& below) {
      return embedded_elsewhere(focused) ? focused_by_own_collection(focused, shown, below)
                                         : focused_below(focused, shown, below);
    });
    if (inner.object && is_field(inner.object.get())) return inner;
    return {ref(focused), shown, false, inner.cut_short};
  }

  // `look` given at most `allowance` objects of `budget`, and its time. A look that runs out
  // of either finds nothing, cut short when it ran out of time.
  template <class Look>
  Found bounded_look(SearchBudget& budget, int allowance, Look&& look) {
    const int allowed = std::min(budget.objects, allowance);
    SearchBudget within{.objects = allowed, .deadline = budget.deadline};
    Found out;
    try {
      out = look(within);
    } catch (const SearchSpent&) {
      out = {.cut_short = within.out_of_time};
    }
    budget.objects -= allowed - std::max(within.objects, 0);
    return out;
  }

  // Whether the object belongs to another process than the application asked about: a page
  // a WebKitGTK view shows, plugged into the view's socket from its web process.
  bool embedded_elsewhere(AtspiAccessible* obj) const {
    return asked_app_ && ATSPI_OBJECT(obj)->app != asked_app_;
  }

  // Below a focused object of an embedded page, the page's own collection names the next
  // focused object in one call (a page of thousands of objects would outrun a walk); the walk
  // decides where it offers none.
  Found focused_by_own_collection(AtspiAccessible* focused, AtspiStateType shown, SearchBudget& budget) {
    GPtr<AtspiCollection> collection(call([&] { return atspi_accessible_get_collection_iface(focused); }));
    if (!collection) return focused_below(focused, shown, budget);
    budget.spend();
    auto asked = focused_by_collection(collection.get());
    if (!asked) return focused_below(focused, shown, budget);
    if (!*asked || same_object(asked->get(), focused)) return {};
    return innermost_focused(asked->get(), shown, budget);
  }

  // The focused field beside a focused object without text: a spreadsheet keeps its sheet
  // focused while a cell is edited in a line of its own, in a part of the tree beside the
  // sheet, focused too. Looked for among the object's later siblings and below them, within
  // kMaxBesideFocus objects of the search's budget; nothing when none is found there.
  Found field_beside(AtspiAccessible* focused, AtspiStateType shown, SearchBudget& budget) {
    return bounded_look(budget, kMaxBesideFocus, [&](SearchBudget& beside) -> Found {
      GPtr<AtspiAccessible> parent(
          call_or_nothing([&](GError** error) { return atspi_accessible_get_parent(focused, error); }));
      const gint n = parent && role_of(parent.get()) != ATSPI_ROLE_APPLICATION ? child_count(parent.get()) : 0;
      // -1 when the application does not say: every sibling then.
      const gint index =
          n > 0 ? call_or_nothing([&](GError** error) { return atspi_accessible_get_index_in_parent(focused, error); })
                : -1;
      for (gint i = std::max(index + 1, 0); n <= kMaxChildren && i < n; ++i) {
        beside.spend();
        auto sibling = child_at(parent.get(), i);
        if (!sibling || same_object(sibling.get(), focused)) continue;
        const auto sibling_states = states_of(sibling.get());
        if (!enters(sibling_states.get(), shown)) continue;
        auto found = find_focused(sibling.get(), sibling_states.get(), shown, beside);
        if (found.object && is_field(found.object.get())) return found;
      }
      return {};
    });
  }

  // `found`, or where it has no text, the field beside it when there is one.
  Found with_field_beside(Found found, SearchBudget& budget) {
    if (!found.object || found.has_text) return found;
    auto beside = field_beside(found.object.get(), found.shown, budget);
    if (beside.object) return beside;
    found.cut_short = found.cut_short || beside.cut_short;
    return found;
  }

  // What a child below `window` must show to be entered by the walk: SHOWING, that is on the
  // screen, where the toolkit says so. GTK 4.8 marks SHOWING on its windows and on nothing
  // inside them, so a walk entering only what shows stopped at the window's own child; below
  // a window none of whose children shows, VISIBLE stands in (the hidden pages of a stack say
  // VISIBLE too and are entered: the walk's bounds still hold).
  AtspiStateType shown_state_below(AtspiAccessible* window, SearchBudget& budget) {
    const gint n = std::min(child_count(window), kMaxChildren);
    for (gint i = 0; i < n; ++i) {
      budget.spend();
      auto child = child_at(window, i);
      if (child && has_state(child.get(), ATSPI_STATE_SHOWING)) return ATSPI_STATE_SHOWING;
    }
    return ATSPI_STATE_VISIBLE;
  }

  // The focused object below `window` as the application's cache of its objects on the bus
  // names it (atspi_toolkits.hpp), reached from the window one level at a time: a few dozen
  // calls where a walk of a GTK 4 window costs hundreds. Nothing when the application keeps
  // no cache, or names no focused object below the window there: the walk decides then.
  Found focused_by_cache(AtspiAccessible* window, SearchBudget& budget) {
    const AtspiObject* object = ATSPI_OBJECT(window);
    if (!object->app || !object->app->bus || !object->app->bus_name || !object->path) return {};
    using Message = std::unique_ptr<DBusMessage, decltype(&dbus_message_unref)>;
    Message ask(dbus_message_new_method_call(object->app->bus_name, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache",
                                             "GetItems"),
                &dbus_message_unref);
    if (!ask) return {};
    Message reply = call([&] {
      DBusError error;
      dbus_error_init(&error);
      Message out(dbus_connection_send_with_reply_and_block(object->app->bus, ask.get(),
                                                            static_cast<int>(call_timeout_.count()), &error),
                  &dbus_message_unref);
      dbus_error_free(&error);
      return out;
    });
    const auto listed = cached_accessibles_from(reply.get(), kMaxObjects);
    if (!listed) return {};
    const auto path = focused_path_below(*listed, object->path, kMaxAncestors);
    // The first object on the way down that the cache says is focused: it stands when the
    // innermost one is no field.
    const std::string* first_focused = nullptr;
    for (const auto& step : path) {
      const auto it = std::find_if(listed->begin(), listed->end(), [&](const auto& o) { return o.path == step; });
      if (it != listed->end() && (it->states >> ATSPI_STATE_FOCUSED & 1)) {
        first_focused = &step;
        break;
      }
    }
    GPtr<AtspiAccessible> node = ref(window), outer;
    for (const auto& step : path) {
      const gint n = child_count(node.get());
      if (n <= 0 || n > kMaxChildren) return {};
      GPtr<AtspiAccessible> next;
      for (gint i = 0; i < n && !next; ++i) {
        budget.spend();
        auto child = child_at(node.get(), i);
        if (child && step == ATSPI_OBJECT(child.get())->path) next = std::move(child);
      }
      if (!next) return {};
      node = std::move(next);
      if (&step == first_focused) outer = ref(node.get());
    }
    if (node.get() == window || !has_state(node.get(), ATSPI_STATE_FOCUSED)) return {};
    if (outer && outer.get() != node.get() && !is_field(node.get())) {
      return {std::move(outer), ATSPI_STATE_VISIBLE, false, false};
    }
    return innermost_focused(node.get(), ATSPI_STATE_VISIBLE, budget);
  }

  // The focused accessible of the application with `pid`, or nullptr. The last one found is
  // asked first, so sampling the caret does not walk the tree each time: a field with text
  // stands for as long as it keeps the focus. One without is looked at again by a question
  // about its text (`text_wanted`: the few of a dictation, not the pill's samples of the caret
  // several times a second), beside it and, where the last look below it was cut short, below
  // it: a spreadsheet's sheet stays focused when a cell's edit line takes the focus beside it;
  // Qt keeps a container focused with its field as long as its window is active, so a slow
  // moment would otherwise hide the field for good. After kMaxCutShortInARow looks again cut
  // short in a row, an application that stays busy is left as it is until the focus moves or
  // the next dictation begins.
  GPtr<AtspiAccessible> focused_object(pid_t pid, bool text_wanted) {
    if (!ensure_atspi()) {
      none_found_ = "the accessibility bus cannot be reached";
      return nullptr;
    }
    if (kept_.object && kept_.pid == pid && has_state(kept_.object.get(), ATSPI_STATE_FOCUSED) &&
        in_the_application(kept_.object.get())) {
      if (kept_.has_text || !text_wanted || kept_.cut_short_in_a_row >= kMaxCutShortInARow) {
        return ref(kept_.object.get());
      }
      asked_app_ = kept_.app;
      SearchBudget budget{.deadline = std::min(Clock::now() + kFocusSearchBudget, deadline_)};
      Found again = kept_.below_settled ? Found{ref(kept_.object.get()), kept_.shown, false, false}
                                        : innermost_focused(kept_.object.get(), kept_.shown, budget);
      const bool below_settled = kept_.below_settled || !again.cut_short;
      again = with_field_beside(std::move(again), budget);
      const int in_a_row = again.cut_short ? kept_.cut_short_in_a_row + 1 : 0;
      auto out = ref(again.object.get());
      keep(std::move(again), pid, below_settled, in_a_row);
      return out;
    }
    kept_ = {};
    asked_app_ = nullptr;
    auto found = search_focused(pid);
    if (!found.object) return nullptr;
    auto out = ref(found.object.get());
    const bool settled = !found.cut_short;
    keep(std::move(found), pid, settled, settled ? 0 : 1);
    return out;
  }

  void keep(Found found, pid_t pid, bool below_settled, int cut_short_in_a_row) {
    kept_ = Kept{std::move(found.object), pid, asked_app_, found.shown, found.has_text, below_settled,
                 cut_short_in_a_row};
  }

  // Whether the object is still in its application's tree. Chromium keeps the focused state of
  // the field in a tab the user has left, whose page has left the window.
  bool in_the_application(AtspiAccessible* obj) {
    GPtr<AtspiAccessible> node(static_cast<AtspiAccessible*>(g_object_ref(obj)));
    for (int depth = 0; depth < kMaxAncestors; ++depth) {
      GPtr<AtspiAccessible> parent(
          call_or_nothing([&](GError** error) { return atspi_accessible_get_parent(node.get(), error); }));
      if (!parent) return false;
      if (role_of(parent.get()) == ATSPI_ROLE_APPLICATION) return true;
      node = std::move(parent);
    }
    return false;
  }

  // The first focused object below an object, found by the application itself in one call
  // where its toolkit offers the collection interface (those on the ATK bridge: GTK 3,
  // Firefox, Chromium, LibreOffice; WebKitGTK's pages). A walk costs calls for every object
  // before the focused one, and a web page (Firefox's tree of a mail editor, thousands of
  // objects, or a body of more than kMaxChildren blocks) outruns the search's bounds. Only
  // the first: the application walks its own tree for the answer, into every child, and
  // after a spreadsheet's focused sheet, its two billion cells. A null object: the
  // application says nothing there has the focus. nullopt: the call failed; the walk decides.
  std::optional<GPtr<AtspiAccessible>> focused_by_collection(AtspiCollection* collection) {
    GArray* states = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
    const AtspiStateType focused = ATSPI_STATE_FOCUSED;
    g_array_append_val(states, focused);
    GPtr<AtspiStateSet> wanted(atspi_state_set_new(states));
    g_array_free(states, TRUE);
    GPtr<AtspiMatchRule> rule(atspi_match_rule_new(wanted.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                   ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                   nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
    bool failed = false;
    GArray* matches = call_or_nothing(
        [&](GError** error) {
          return atspi_collection_get_matches(collection, rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL, 1,
                                              TRUE, error);
        },
        &failed);
    std::optional<GPtr<AtspiAccessible>> out;
    if (matches && !failed) out.emplace();
    for (guint i = 0; matches && i < matches->len; ++i) {
      GPtr<AtspiAccessible> match(g_array_index(matches, AtspiAccessible*, i));
      ++objects_met_;
      if (out && !*out) *out = std::move(match);
    }
    if (matches) g_array_free(matches, TRUE);
    return out;
  }

  // An application claiming more windows than are looked at, whose focus is not among those
  // looked at, has not answered.
  Found search_focused(pid_t pid) {
    SearchBudget budget{.deadline = std::min(Clock::now() + kFocusSearchBudget, deadline_)};
    bool windows_left = false, app_seen = false, window_active = false;
    for (auto& app : applications()) {
      guint app_pid = 0;
      {
        NotJudging bus(*this);
        app_pid = call_or_nothing([&](GError** error) { return atspi_accessible_get_process_id(app.get(), error); });
      }
      if (static_cast<pid_t>(app_pid) != pid) continue;
      asked_app_ = ATSPI_OBJECT(app.get())->app;
      const gint windows = child_count(app.get());
      windows_left = windows_left || windows > kMaxChildren;
      app_seen = true;
      for (gint w = 0; w < std::min(windows, kMaxChildren); ++w) {
        budget.spend();
        auto window = child_at(app.get(), w);
        if (!window) continue;
        const auto window_states = states_of(window.get());
        if (!contains(window_states.get(), ATSPI_STATE_ACTIVE)) continue;
        window_active = true;
        GPtr<AtspiCollection> collection(call([&] { return atspi_accessible_get_collection_iface(window.get()); }));
        Found found;
        bool walk = true;
        if (collection) {
          if (auto asked = focused_by_collection(collection.get())) {
            walk = false;
            if (*asked) {
              found = innermost_focused(asked->get(), ATSPI_STATE_SHOWING, budget);
            } else if (embeds_other_processes(toolkit_of(app.get()))) {
              bool spent = false;
              found = focused_in_embedded_views(window.get(), window_states.get(), budget, spent);
              if (spent) break;  // no time left for other windows: nothing found in this one
            }
          }
        } else {
          found = focused_by_cache(window.get(), budget);
          walk = !found.object;
        }
        if (walk) {
          const auto shown = shown_state_below(window.get(), budget);
          found = find_focused(window.get(), window_states.get(), shown, budget);
        }
        if (found.object) {
          on_screen_ = places_on_screen(app.get());
          return with_field_beside(std::move(found), budget);
        }
      }
    }
    if (windows_left) throw NoAnswer{};
    none_found_ = window_active ? "nothing in the active window has the focus"
                  : app_seen    ? "no window of the application is active"
                                : "the application is not on the accessibility bus";
    focus_unnamed_ = app_seen;
    return {};
  }

  // The focused object of a window whose application says none of its own objects has the
  // focus: it may be in a view of another process the window embeds. Looked for by the walk,
  // which enters the sockets such views sit in; a window too large to walk within the
  // search's bounds has nothing focused, as its application says.
  Found focused_in_embedded_views(AtspiAccessible* window, AtspiStateSet* window_states, SearchBudget& budget,
                                  bool& spent) {
    try {
      return find_focused(window, window_states, ATSPI_STATE_SHOWING, budget);
    } catch (const SearchSpent&) {
      spent = true;
      return {};
    }
  }

  std::string toolkit_of(AtspiAccessible* app) {
    return take_string(call_or_nothing([&](GError** error) { return atspi_accessible_get_toolkit_name(app, error); }));
  }

  // Whether the application's toolkit gives rectangles on the screen (libatspi keeps what an
  // application said of its toolkit: asked once).
  bool places_on_screen(AtspiAccessible* app) {
    const auto toolkit = toolkit_of(app);
    const auto version =
        take_string(call_or_nothing([&](GError** error) { return atspi_accessible_get_toolkit_version(app, error); }));
    return places_windows_on_screen(toolkit, version);
  }

  // The accessible applications, as the registry lists them.
  std::vector<GPtr<AtspiAccessible>> applications() {
    NotJudging registry(*this);
    std::vector<GPtr<AtspiAccessible>> out;
    GPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return out;
    const gint apps = std::min(child_count(desktop.get()), kMaxApplications);
    for (gint a = 0; a < apps; ++a) {
      if (auto app = child_at(desktop.get(), a)) out.push_back(std::move(app));
    }
    return out;
  }

  bool ensure_atspi() {
    if (!atspi_ready_) {
      if (atspi_init() < 0) return false;  // 1 = already initialised
      // Both bounds: libatspi otherwise gives an application it has just met up to 15 s.
      const int ms = static_cast<int>(call_timeout_.count());
      atspi_set_timeout(ms, ms);
      atspi_ready_ = true;
    }
    return true;
  }

  std::chrono::milliseconds call_timeout_;
  std::chrono::nanoseconds silence_;
  bool atspi_ready_ = false;
  bool judging_ = true;
  Clock::time_point deadline_;
  std::function<bool()> moved_on_;
  long objects_met_ = 0;
  // The last focused object found, asked first at the next question.
  struct Kept {
    GPtr<AtspiAccessible> object;
    pid_t pid = 0;
    // The application asked about (the object may be in a view of another process it embeds):
    // compared with, never followed.
    AtspiApplication* app = nullptr;
    AtspiStateType shown = ATSPI_STATE_SHOWING;  // what a look below it enters
    bool has_text = false;                       // a field with text: it stands as it is
    bool below_settled = true;                   // the last look below it was not cut short
    int cut_short_in_a_row = 0;                  // looks for it, or again at it, cut short in a row
  } kept_;
  AtspiApplication* asked_app_ = nullptr;  // of the question being answered
  bool on_screen_ = true;  // the last focused object's toolkit gives rectangles on the screen
  std::string none_found_;  // which step of the search for the focused object found nothing
  bool focus_unnamed_ = false;  // the application is on the bus, its focused element not found
};

// Everything written, or false (the program has gone; SIGPIPE is ignored).
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct ReaderLoop {
  Reads reads;
  GMainLoop* loop = nullptr;
  std::string pending;  // bytes read after the last whole line
};

// Whether more has arrived from the program than the question being answered: the program
// asks only once it has stopped waiting for the answer before.
bool program_moved_on(const ReaderLoop& self) {
  if (self.pending.find('\n') != std::string::npos) return true;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

gboolean on_question(gint fd, GIOCondition, gpointer data) {
  auto& self = *static_cast<ReaderLoop*>(data);
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    g_main_loop_quit(self.loop);  // the program has gone
    return G_SOURCE_REMOVE;
  }
  self.pending.append(buf, static_cast<std::size_t>(n));
  for (std::size_t end; (end = self.pending.find('\n')) != std::string::npos;) {
    const std::string line = self.pending.substr(0, end);
    self.pending.erase(0, end + 1);
    const auto question = parse_accessible_question(line);
    if (!question) continue;  // not a question of ours
    AccessibleAnswer answer{.answered = true};
    if (question->what) {
      answer = self.reads.answer(*question->what, question->pid, question->first_of_dictation,
                                 self.reads.stop_time(question->until),
                                 [&self] { return program_moved_on(self); });
    }
    if (!write_all(STDOUT_FILENO, accessible_answer_line(question->id, answer)) || self.reads.worn_out()) {
      g_main_loop_quit(self.loop);
      return G_SOURCE_REMOVE;
    }
  }
  if (self.pending.size() > kMaxAccessibleLine) self.pending.clear();
  return G_SOURCE_CONTINUE;
}

// The program's end of the socket closes when the program ends, however it ends: the reader
// ends with it at once, even inside a call to an application that does not answer. (A
// parent-death signal would not do: it follows the thread that started the reader, which
// may end long before the program.)
void end_with_the_program() {
  std::thread([] {
    pollfd p{STDIN_FILENO, 0, 0};  // only the hang-up (or an error) wakes it
    for (;;) {
      const int ready = ::poll(&p, 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      ::_exit(0);
    }
  }).detach();
}

}  // namespace

int run_accessibility_reader(std::span<const std::string> args) {
  std::signal(SIGPIPE, SIG_IGN);  // a program gone while an answer is written: the write fails
  end_with_the_program();
  auto timeout = kAccessibleCallTimeout;
  if (!args.empty()) {
    int ms = 0;
    const auto& a = args.front();
    if (auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), ms); ec == std::errc{} && ms > 0) {
      timeout = std::chrono::milliseconds(ms);
    }
  }
  // The default main context is the reader's own: libatspi's connection is dispatched there,
  // between questions.
  ReaderLoop self{Reads(timeout), g_main_loop_new(nullptr, FALSE), {}};
  self.reads.prepare();
  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_question, &self);
  g_main_loop_run(self.loop);
  g_main_loop_unref(self.loop);
  return 0;
}

}  // namespace vl::platform
