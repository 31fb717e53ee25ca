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
  AccessibleAnswer answer(AccessibleAsk what, pid_t pid, Clock::time_point deadline, std::function<bool()> moved_on) {
    deadline_ = deadline;
    moved_on_ = std::move(moved_on);
    AccessibleAnswer out;
    none_found_.clear();
    focus_unnamed_ = false;
    try {
      if (auto focused = focused_object(pid)) {
        switch (what) {
          case AccessibleAsk::selection: out.selection = read_selection(focused.get()); break;
          case AccessibleAsk::element_text: out.text = read_element_text(focused.get()); break;
          case AccessibleAsk::caret_rect: out.rect = read_caret_rect(focused.get()); break;
          case AccessibleAsk::element_rect: out.rect = read_element_rect(focused.get()); break;
        }
        out.rect_in_window = out.rect && !on_screen_;
      } else {
        out.selection.none_found = none_found_;
        out.selection.focus_unnamed = focus_unnamed_;
      }
      out.answered = true;
    } catch (const NoAnswer&) {
      // The cached object belongs to an application that does not answer: the next question
      // about it searches afresh.
      last_focused_.reset();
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
    const bool whole = is_field(obj);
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
  bool is_text_role(AtspiAccessible* obj) { return is_text_role(role_of(obj)); }

  static bool is_text_role(AtspiRole role) {
    switch (role) {
      case ATSPI_ROLE_ENTRY: case ATSPI_ROLE_PASSWORD_TEXT: case ATSPI_ROLE_TEXT: case ATSPI_ROLE_EDITBAR:
      case ATSPI_ROLE_DOCUMENT_FRAME: case ATSPI_ROLE_DOCUMENT_TEXT: case ATSPI_ROLE_DOCUMENT_WEB:
      case ATSPI_ROLE_DOCUMENT_EMAIL: case ATSPI_ROLE_DOCUMENT_PRESENTATION: case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
        return true;
      default:
        return false;
    }
  }

  // What text is typed into or read from as a field: something editable, or an entry, a text
  // area, a paragraph, a document or a terminal; not a list's cell or a label.
  bool stands_for_a_field(AtspiAccessible* obj) {
    const AtspiRole role = role_of(obj);
    return is_text_role(role) || role == ATSPI_ROLE_PARAGRAPH || role == ATSPI_ROLE_TERMINAL ||
           has_state(obj, ATSPI_STATE_EDITABLE);
  }

  // An editable text field (single- or multi-line), as opposed to a document.
  bool is_field(AtspiAccessible* obj) {
    const AtspiRole role = role_of(obj);
    if (role != ATSPI_ROLE_ENTRY && role != ATSPI_ROLE_TEXT) return false;
    GPtr<AtspiEditableText> editable(call([&] { return atspi_accessible_get_editable_text_iface(obj); }));
    return editable && is_editable(obj);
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

  static GPtr<AtspiAccessible> ref(AtspiAccessible* obj) {
    return GPtr<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(obj)));
  }

  // Depth-first search for the focused object at or below `node` (whose state set is
  // `states`), entering the children that are focused or have the state `shown`. An object
  // claiming more than kMaxChildren children is not entered.
  GPtr<AtspiAccessible> find_focused(AtspiAccessible* node, AtspiStateSet* states, AtspiStateType shown,
                                     SearchBudget& budget) {
    if (contains(states, ATSPI_STATE_FOCUSED)) return innermost_focused(node, shown, budget);
    return focused_below(node, shown, budget);
  }

  GPtr<AtspiAccessible> focused_below(AtspiAccessible* node, AtspiStateType shown, SearchBudget& budget) {
    const gint n = child_count(node);
    if (n <= 0 || n > kMaxChildren) return nullptr;
    for (gint i = 0; i < n; ++i) {
      budget.spend();
      auto child = child_at(node, i);
      if (!child) continue;
      const auto child_states = states_of(child.get());
      if (!contains(child_states.get(), shown) && !contains(child_states.get(), ATSPI_STATE_FOCUSED)) continue;
      if (auto found = find_focused(child.get(), child_states.get(), shown, budget)) return found;
    }
    return nullptr;
  }

  // The field behind a focused object. Qt says a widget is focused when the keyboard focus is
  // on its focus proxy, a part of it: an editable combo box and its line edit, KDE's editor
  // view and the text area a few levels below it are focused together. The field is then the
  // innermost focused object, when it is a field at all: GTK 3 marks a list's cursor cell
  // focused beside the list, and that cell's text is no text before a cursor. A focused object
  // with text of its own is the field already (and a browser's focused document would cost a
  // walk of the whole page); below one without, a focused descendant is looked for within
  // kMaxBelowFocus objects of the search's budget, and the object itself stands when none is
  // found there. A look that ran out of time, or of objects the search had spent before it,
  // leaves the answer unsettled (cut_short_): a slower moment of the application, not its
  // shape, decided it.
  GPtr<AtspiAccessible> innermost_focused(AtspiAccessible* focused, AtspiStateType shown, SearchBudget& budget) {
    if (GPtr<AtspiText> text(call([&] { return atspi_accessible_get_text_iface(focused); })); text) {
      return ref(focused);
    }
    const int allowed = std::min(budget.objects, kMaxBelowFocus);
    SearchBudget below{.objects = allowed, .deadline = budget.deadline};
    GPtr<AtspiAccessible> inner;
    try {
      inner = focused_below(focused, shown, below);
    } catch (const SearchSpent&) {
      if (below.out_of_time || allowed < kMaxBelowFocus) cut_short_ = true;
    }
    budget.objects -= allowed - std::max(below.objects, 0);
    return inner && stands_for_a_field(inner.get()) ? std::move(inner) : ref(focused);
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
  // calls where a walk of a GTK 4 window costs hundreds. nullptr when the application keeps
  // no cache, or names no focused object below the window there: the walk decides then.
  GPtr<AtspiAccessible> focused_by_cache(AtspiAccessible* window, SearchBudget& budget) {
    const AtspiObject* object = ATSPI_OBJECT(window);
    if (!object->app || !object->app->bus || !object->app->bus_name || !object->path) return nullptr;
    using Message = std::unique_ptr<DBusMessage, decltype(&dbus_message_unref)>;
    Message ask(dbus_message_new_method_call(object->app->bus_name, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache",
                                             "GetItems"),
                &dbus_message_unref);
    if (!ask) return nullptr;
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
    if (!listed) return nullptr;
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
      if (n <= 0 || n > kMaxChildren) return nullptr;
      GPtr<AtspiAccessible> next;
      for (gint i = 0; i < n && !next; ++i) {
        budget.spend();
        auto child = child_at(node.get(), i);
        if (child && step == ATSPI_OBJECT(child.get())->path) next = std::move(child);
      }
      if (!next) return nullptr;
      node = std::move(next);
      if (&step == first_focused) outer = ref(node.get());
    }
    if (node.get() == window || !has_state(node.get(), ATSPI_STATE_FOCUSED)) return nullptr;
    if (outer && outer.get() != node.get() && !stands_for_a_field(node.get())) return outer;
    return innermost_focused(node.get(), ATSPI_STATE_VISIBLE, budget);
  }

  // The focused accessible of the application with `pid`, or nullptr. The last one found is
  // asked first, so sampling the caret does not walk the tree each time. One found by a look
  // that was cut short is looked below again at the next question (a container focused with
  // its field: Qt's keeps its focus as long as its window is active, so a slow moment would
  // otherwise hide the field for good).
  GPtr<AtspiAccessible> focused_object(pid_t pid) {
    if (!ensure_atspi()) {
      none_found_ = "the accessibility bus cannot be reached";
      return nullptr;
    }
    cut_short_ = false;
    if (last_focused_ && last_pid_ == pid && has_state(last_focused_.get(), ATSPI_STATE_FOCUSED) &&
        in_the_application(last_focused_.get())) {
      if (last_settled_) return ref(last_focused_.get());
      SearchBudget budget{.deadline = std::min(Clock::now() + kFocusSearchBudget, deadline_)};
      auto found = innermost_focused(last_focused_.get(), last_shown_, budget);
      last_focused_ = ref(found.get());
      last_settled_ = !cut_short_;
      return found;
    }
    last_focused_.reset();
    auto found = search_focused(pid);
    if (found) {
      last_focused_ = ref(found.get());
      last_pid_ = pid;
      last_shown_ = found_shown_;
      last_settled_ = !cut_short_;
    }
    return found;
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

  // The focused object in a window, found by the application itself in one call where its
  // toolkit offers the collection interface (those on the ATK bridge: GTK 3, Firefox,
  // Chromium, LibreOffice). A walk costs calls for every object before the focused one, and
  // a web page (Firefox's tree of a mail editor, thousands of objects, or a body of more than
  // kMaxChildren blocks) outruns the search's bounds. A null object: the application says
  // nothing there has the focus. nullopt: the call failed; the walk decides.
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
  GPtr<AtspiAccessible> search_focused(pid_t pid) {
    SearchBudget budget{.deadline = std::min(Clock::now() + kFocusSearchBudget, deadline_)};
    bool windows_left = false, app_seen = false, window_active = false;
    for (auto& app : applications()) {
      guint app_pid = 0;
      {
        NotJudging bus(*this);
        app_pid = call_or_nothing([&](GError** error) { return atspi_accessible_get_process_id(app.get(), error); });
      }
      if (static_cast<pid_t>(app_pid) != pid) continue;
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
        GPtr<AtspiAccessible> found;
        if (collection) {
          if (auto asked = focused_by_collection(collection.get())) {
            if (!*asked) continue;  // the application says nothing in this window has the focus
            found_shown_ = ATSPI_STATE_SHOWING;
            found = innermost_focused(asked->get(), found_shown_, budget);
          }
        } else {
          found_shown_ = ATSPI_STATE_VISIBLE;
          found = focused_by_cache(window.get(), budget);
        }
        if (!found) {
          found_shown_ = shown_state_below(window.get(), budget);
          found = find_focused(window.get(), window_states.get(), found_shown_, budget);
        }
        if (found) {
          on_screen_ = places_on_screen(app.get());
          return found;
        }
      }
    }
    if (windows_left) throw NoAnswer{};
    none_found_ = window_active ? "nothing in the active window has the focus"
                  : app_seen    ? "no window of the application is active"
                                : "the application is not on the accessibility bus";
    focus_unnamed_ = app_seen;
    return nullptr;
  }

  // Whether the application's toolkit gives rectangles on the screen (libatspi keeps what an
  // application said of its toolkit: asked once).
  bool places_on_screen(AtspiAccessible* app) {
    const auto toolkit =
        take_string(call_or_nothing([&](GError** error) { return atspi_accessible_get_toolkit_name(app, error); }));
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
  GPtr<AtspiAccessible> last_focused_;
  pid_t last_pid_ = 0;
  bool last_settled_ = true;  // no look below it was cut short
  AtspiStateType last_shown_ = ATSPI_STATE_SHOWING;  // what the look below it enters
  AtspiStateType found_shown_ = ATSPI_STATE_SHOWING;  // what the search that found it entered
  bool cut_short_ = false;  // a look below a focused object this question was cut short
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
      answer = self.reads.answer(*question->what, question->pid, self.reads.stop_time(question->until),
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
