#include "platform/linux/atspi_field_search.hpp"

#include <algorithm>
#include <utility>

namespace vl::platform::reader {

namespace {

// Objects one search looks at, in all.
constexpr int kMaxObjects = 4000;
// Children of one object looked at: an application's windows past this are not looked at,
// and an object claiming more (a table of a million cells) is not entered.
constexpr gint kMaxChildren = 400;
// The search for the focused object gives up past this.
constexpr std::chrono::milliseconds kFocusSearchBudget{300};
// Ancestors of an object looked at on the way up to its application.
constexpr int kMaxAncestors = 256;
// Objects looked at below a focused object without text for the field it stands for (its
// focus proxy): a composite widget's own parts, a few levels deep.
constexpr int kMaxBelowFocus = 200;
// Objects looked at below a focused field for a focused field inside it (a comment being
// edited in a document), where the field's application cannot name it in one call.
constexpr int kMaxInsideField = 40;
// Objects looked at for the blocks of a focused document without text of its own, to tell
// whether they can be edited.
constexpr int kMaxBlocksLooked = 16;
// A search that found nothing focused stands this long for the pill's samples of the caret:
// a window with nothing focused would otherwise be searched (and walked, for a page another
// process shows in it) several times a second.
constexpr std::chrono::seconds kNothingFocusedKept{1};
// Objects looked at beside a focused object without text for a field focused with it (the
// line a spreadsheet's cell is edited in, a panel and its paragraph): a few, since the look is
// made again at every question while no field is found.
constexpr int kMaxBesideFocus = 40;
// Looks at a focused object without text that ran out of time, in a row, after which an
// application that stays busy is not looked at again until its focus moves or the next
// dictation begins.
constexpr int kMaxCutShortInARow = 2;

// A search spent its objects or its time.
struct SearchSpent : NoAnswer {};

Field share(const Field& field) {
  return {ref(field.object.get()), field.shown, field.is_field, field.text, field.may_find_more, field.on_screen};
}

SearchAnswer share(const SearchAnswer& answer) {
  if (const auto* field = std::get_if<Field>(&answer)) return share(*field);
  if (const auto* nothing = std::get_if<NothingFocused>(&answer)) return *nothing;
  return NotAnswered{};
}

// Whether the walk enters an object whose states are `states`: one that is focused or has
// the state `shown`, and one with no state at all, which is how a socket shows (an object
// holding the objects another process puts on the bus, as a WebKitGTK view holds its page's).
bool enters(AtspiStateSet* states, AtspiStateType shown) {
  return contains(states, shown) || contains(states, ATSPI_STATE_FOCUSED) ||
         (states && atspi_state_set_is_empty(states));
}

}  // namespace

// What one search may still spend: objects and time. Past either the question ends.
struct FieldSearch::SearchBudget {
  int objects = kMaxObjects;
  Clock::time_point deadline;
  bool out_of_time = false;  // spent by its time, not its objects
  void spend() {
    out_of_time = Clock::now() >= deadline;
    if (--objects < 0 || out_of_time) throw SearchSpent{};
  }
};

// The focused field of the application with `pid`. The last answer is asked first, so
// sampling the caret does not walk the tree each time: a field stands for as long as it keeps
// the focus, and nothing focused, for the pill's samples, for kNothingFocusedKept.
SearchAnswer FieldSearch::focused_field(pid_t pid, bool text_wanted, bool first_of_dictation) {
  if (first_of_dictation) {
    kept_.cut_short_in_a_row = 0;
    look_inside_kept_ = true;
  }
  try {
    if (!calls_.ensure_atspi()) return NothingFocused{"the accessibility bus cannot be reached"};
    if (kept_.pid == pid) {
      // Whether it still has the focus is asked once it has been read (see focused_field's
      // contract): asked before too, it would cost every question one more call.
      if (const Field* kept = kept_field(); kept && in_the_application(kept->object.get())) {
        return kept_answer(text_wanted);
      }
      if (std::holds_alternative<NothingFocused>(kept_.answer) && !text_wanted &&
          Clock::now() - kept_.when < kNothingFocusedKept) {
        return share(kept_.answer);
      }
    }
    kept_ = {};
    asked_app_ = nullptr;
    look_inside_kept_ = false;  // this search looks inside the field it finds
    NothingFocused nothing;
    auto found = search_focused(pid, nothing);
    if (!found.object) {
      kept_ = Kept{.answer = nothing, .pid = pid, .when = Clock::now()};
      return nothing;
    }
    const bool settled = !found.may_find_more;
    keep(pid, found, settled, settled ? 0 : 1);
    return found;
  } catch (const NoAnswer&) {
    // The kept field belongs to an application that does not answer: the next question about
    // it searches afresh.
    kept_ = {};
    return NotAnswered{};
  }
}

// A kept field is looked at again only by a question about its text (`text_wanted`: the few
// of a dictation, not the pill's samples of the caret several times a second). A field with
// text of its own, inside it, by the first such question of a dictation: a comment begun in a
// document since leaves the document's paragraph focused. Anything else, beside it and, where
// the last look below it was cut short, below it: a spreadsheet's sheet stays focused when a
// cell's edit line takes the focus beside it; Qt keeps a container focused with its field as
// long as its window is active, so a slow moment would otherwise hide the field for good.
// After kMaxCutShortInARow looks again cut short in a row, an application that stays busy is
// left as it is until the focus moves or the next dictation begins.
SearchAnswer FieldSearch::kept_answer(bool text_wanted) {
  Field& kept = *kept_field();
  if (!text_wanted || kept.text == FieldText::blocks ||
      (!kept.settled() && kept_.cut_short_in_a_row >= kMaxCutShortInARow)) {
    return share(kept);
  }
  asked_app_ = kept_.app;
  SearchBudget budget{.deadline = std::min(Clock::now() + kFocusSearchBudget, calls_.deadline())};
  const bool on_screen = kept.on_screen;
  if (kept.settled()) {
    if (!std::exchange(look_inside_kept_, false)) return share(kept);
    Field inside = bounded_look(budget, kMaxInsideField, [&](SearchBudget& within) {
      return focused_inside(kept.object.get(), nullptr, kept.shown, true, within);
    });
    if (!inside.object || !inside.is_field) return share(kept);
    inside.on_screen = on_screen;
    keep(kept_.pid, inside, true, 0);
    return inside;
  }
  Field again = kept_.below_settled ? Field{ref(kept.object.get()), kept.shown, kept.is_field, kept.text}
                                    : innermost_field(kept.object.get(), kept.shown, budget);
  const bool below_settled = kept_.below_settled || !again.may_find_more;
  again = with_field_beside(std::move(again), budget);
  again.on_screen = on_screen;
  const int in_a_row = again.may_find_more ? kept_.cut_short_in_a_row + 1 : 0;
  keep(kept_.pid, again, below_settled, in_a_row);
  return again;
}

void FieldSearch::keep(pid_t pid, const Field& found, bool below_settled, int cut_short_in_a_row) {
  kept_ = Kept{.answer = share(found),
               .pid = pid,
               .when = Clock::now(),
               .app = asked_app_,
               .below_settled = below_settled,
               .cut_short_in_a_row = cut_short_in_a_row};
}

// Depth-first search for the focused object at or below `node` (whose state set is
// `states`), entering what `enters` says. An object claiming more than kMaxChildren children
// is not entered.
Field FieldSearch::find_focused(AtspiAccessible* node, AtspiStateSet* states, AtspiStateType shown,
                                SearchBudget& budget) {
  if (contains(states, ATSPI_STATE_FOCUSED)) return innermost_field(node, shown, budget);
  return focused_below(node, shown, budget);
}

Field FieldSearch::focused_below(AtspiAccessible* node, AtspiStateType shown, SearchBudget& budget) {
  const gint n = calls_.child_count(node);
  if (n <= 0 || n > kMaxChildren) return {};
  for (gint i = 0; i < n; ++i) {
    budget.spend();
    auto child = calls_.child_at(node, i);
    if (!child) continue;
    const auto child_states = calls_.states_of(child.get());
    if (!enters(child_states.get(), shown)) continue;
    if (auto found = find_focused(child.get(), child_states.get(), shown, budget); found.object) return found;
  }
  return {};
}

// Which of the focused objects at and below `focused` is the field: the innermost focused
// one that is a field, however the focused objects were found (a window's collection, GTK 4's
// cache, the walk, a page of another process). Qt says a widget is focused when the keyboard
// focus is on its focus proxy, a part of it: an editable combo box and its line edit, KDE's
// editor view and the text area a few levels below it are focused together. GTK 3 marks a
// list's cursor cell focused beside the list, and that cell's text is no text before a
// cursor. A document keeps the paragraph holding a comment's anchor focused and editable
// while the comment is edited, about ten levels below it. Below a field with text a focused
// field is looked for within kMaxInsideField objects, below anything else a focused object
// within kMaxBelowFocus objects of the search's budget. Where none is found, `focused` itself
// stands: the field, or no field at all.
Field FieldSearch::innermost_field(AtspiAccessible* focused, AtspiStateType shown, SearchBudget& budget) {
  const auto states = calls_.states_of(focused);
  const AtspiRole role = calls_.role_of(focused);
  const bool field = calls_.is_field(role, states.get());
  const bool text = calls_.has_text(focused);
  Field inner = bounded_look(budget, field && text ? kMaxInsideField : kMaxBelowFocus, [&](SearchBudget& below) {
    return focused_inside(focused, states.get(), shown, (field && text) || is_document_role(role), below);
  });
  if (inner.object && inner.is_field) return inner;
  return {ref(focused), shown, field, text_of_focused(focused, field, text), inner.may_find_more};
}

// The first focused object inside `obj` (whose states are `states`, asked here when null), and the field among
// the focused objects there. The object's own collection names it in one call where it offers
// one and `ask_collection` says so (a field with text or a document: a browser's focused
// document would cost a walk of its page), and below an object of a page another process
// shows (its objects would outrun a walk); the walk decides elsewhere. Never the collection of
// an object that claims more than kMaxChildren children or manages its descendants: the
// application would walk its own tree for the answer, into a spreadsheet's two billion cells.
Field FieldSearch::focused_inside(AtspiAccessible* obj, AtspiStateSet* states, AtspiStateType shown,
                                  bool ask_collection, SearchBudget& budget) {
  const bool elsewhere = embedded_elsewhere(obj);
  if (!elsewhere) {
    const gint n = calls_.child_count(obj);
    if (n <= 0 || n > kMaxChildren) return {};
  }
  GPtr<AtspiStateSet> asked_states;
  if (!states && (elsewhere || ask_collection)) states = (asked_states = calls_.states_of(obj)).get();
  if ((elsewhere || ask_collection) && !contains(states, ATSPI_STATE_MANAGES_DESCENDANTS)) {
    if (auto collection = calls_.collection_of(obj)) {
      budget.spend();
      if (auto asked = calls_.first_focused_in(collection.get())) {
        if (!*asked || same_object(asked->get(), obj)) return {};
        return innermost_field(asked->get(), shown, budget);
      }
    }
  }
  return focused_below(obj, shown, budget);
}

// Where the reads find the text of a focused object, a field or not (`is_field`), with a text
// interface or not (`has_text`). An object that is no field gives no text (a list's cursor
// cell, a link), but for a document or an entry shown read-only, whose text is what a reader
// of it reads. A document without text of its own is read across its blocks where they can be
// edited (a mail being composed); a read-only page shows no focused object at all.
FieldText FieldSearch::text_of_focused(AtspiAccessible* focused, bool is_field, bool has_text) {
  if (has_text) return is_field || calls_.is_text_role(focused) ? FieldText::own : FieldText::none;
  if (!is_field || !is_document_role(calls_.role_of(focused))) return FieldText::none;
  bool editable = false;
  calls_.for_each_block(focused, kMaxBlocksLooked, [&](AtspiAccessible*, AtspiText* text) {
    editable = calls_.says_editable(text, 0);
    return false;  // the first block tells
  });
  return editable ? FieldText::blocks : FieldText::none;
}

// `look` given at most `allowance` objects of `budget`, and its time. A look that runs out
// of either finds nothing, cut short unless it had its whole allowance of objects.
template <class Look>
Field FieldSearch::bounded_look(SearchBudget& budget, int allowance, Look&& look) {
  const int allowed = std::min(budget.objects, allowance);
  SearchBudget within{.objects = allowed, .deadline = budget.deadline};
  Field out;
  try {
    out = look(within);
  } catch (const SearchSpent&) {
    // Ran out of time, or of objects it was given fewer of than its allowance because the
    // search had spent them before it: either way a later look may find more.
    out = {.may_find_more = within.out_of_time || allowed < allowance};
  }
  budget.objects -= allowed - std::max(within.objects, 0);
  return out;
}

// Whether the object belongs to another process than the application asked about: a page
// a WebKitGTK view shows, plugged into the view's socket from its web process.
bool FieldSearch::embedded_elsewhere(AtspiAccessible* obj) const {
  return asked_app_ && ATSPI_OBJECT(obj)->app != asked_app_;
}

// The focused field beside a focused object that is not a field with text: a spreadsheet keeps its sheet
// focused while a cell is edited in a line of its own, in a part of the tree beside the
// sheet, focused too. Looked for among the object's later siblings and below them, within
// kMaxBesideFocus objects of the search's budget; nothing when none is found there.
Field FieldSearch::field_beside(AtspiAccessible* focused, AtspiStateType shown, SearchBudget& budget) {
  return bounded_look(budget, kMaxBesideFocus, [&](SearchBudget& beside) -> Field {
    auto parent = calls_.parent_of(focused);
    const gint n = parent && calls_.role_of(parent.get()) != ATSPI_ROLE_APPLICATION ? calls_.child_count(parent.get()) : 0;
    // -1 when the application does not say: every sibling then.
    const gint index = n > 0 ? calls_.index_in_parent(focused) : -1;
    for (gint i = std::max(index + 1, 0); n <= kMaxChildren && i < n; ++i) {
      beside.spend();
      auto sibling = calls_.child_at(parent.get(), i);
      if (!sibling || same_object(sibling.get(), focused)) continue;
      const auto sibling_states = calls_.states_of(sibling.get());
      if (!enters(sibling_states.get(), shown)) continue;
      auto found = find_focused(sibling.get(), sibling_states.get(), shown, beside);
      if (found.object && found.is_field) return found;
    }
    return {};
  });
}

// `found`, or where it is not a field with text, the field beside it when there is one.
Field FieldSearch::with_field_beside(Field found, SearchBudget& budget) {
  if (!found.object || found.settled()) return found;
  auto beside = field_beside(found.object.get(), found.shown, budget);
  if (beside.object) return beside;
  found.may_find_more = found.may_find_more || beside.may_find_more;
  return found;
}

// What a child below `window` must show to be entered by the walk: SHOWING, that is on the
// screen, where the toolkit says so. GTK 4.8 marks SHOWING on its windows and on nothing
// inside them, so a walk entering only what shows stopped at the window's own child; below
// a window none of whose children shows, VISIBLE stands in (the hidden pages of a stack say
// VISIBLE too and are entered: the walk's bounds still hold).
AtspiStateType FieldSearch::shown_state_below(AtspiAccessible* window, SearchBudget& budget) {
  const gint n = std::min(calls_.child_count(window), kMaxChildren);
  for (gint i = 0; i < n; ++i) {
    budget.spend();
    auto child = calls_.child_at(window, i);
    if (child && calls_.has_state(child.get(), ATSPI_STATE_SHOWING)) return ATSPI_STATE_SHOWING;
  }
  return ATSPI_STATE_VISIBLE;
}

// The focused object below `window` as the application's cache of its objects on the bus
// names it (atspi_toolkits.hpp), reached from the window one level at a time: a few dozen
// calls where a walk of a GTK 4 window costs hundreds. Nothing when the application keeps
// no cache, or names no focused object below the window there: the walk decides then.
Field FieldSearch::focused_by_cache(AtspiAccessible* window, SearchBudget& budget) {
  const auto listed = calls_.cached_objects(window, kMaxObjects);
  if (!listed) return {};
  const auto path = focused_path_below(*listed, ATSPI_OBJECT(window)->path, kMaxAncestors);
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
    const gint n = calls_.child_count(node.get());
    if (n <= 0 || n > kMaxChildren) return {};
    GPtr<AtspiAccessible> next;
    for (gint i = 0; i < n && !next; ++i) {
      budget.spend();
      auto child = calls_.child_at(node.get(), i);
      if (child && step == ATSPI_OBJECT(child.get())->path) next = std::move(child);
    }
    if (!next) return {};
    node = std::move(next);
    if (&step == first_focused) outer = ref(node.get());
  }
  if (node.get() == window || !calls_.has_state(node.get(), ATSPI_STATE_FOCUSED)) return {};
  // The cache has named the focused objects below the outer one already: none is a field.
  if (outer && outer.get() != node.get() && !calls_.is_field(node.get())) {
    const bool field = calls_.is_field(outer.get()), text = calls_.has_text(outer.get());
    return {ref(outer.get()), ATSPI_STATE_VISIBLE, field, text_of_focused(outer.get(), field, text)};
  }
  return innermost_field(node.get(), ATSPI_STATE_VISIBLE, budget);
}

// Whether the object is still in its application's tree. Chromium keeps the focused state of
// the field in a tab the user has left, whose page has left the window.
bool FieldSearch::in_the_application(AtspiAccessible* obj) {
  GPtr<AtspiAccessible> node = ref(obj);
  for (int depth = 0; depth < kMaxAncestors; ++depth) {
    auto parent = calls_.parent_of(node.get());
    if (!parent) return false;
    if (calls_.role_of(parent.get()) == ATSPI_ROLE_APPLICATION) return true;
    node = std::move(parent);
  }
  return false;
}

// The first focused object below a window is found by the application itself in one call
// where its toolkit offers the collection interface (those on the ATK bridge: GTK 3, Firefox,
// Chromium, LibreOffice; WebKitGTK's pages). A walk costs calls for every object before the
// focused one, and a web page (Firefox's tree of a mail editor, thousands of objects, or a
// body of more than kMaxChildren blocks) outruns the search's bounds. An application claiming
// more windows than are looked at, whose focus is not among those looked at, has not
// answered.
Field FieldSearch::search_focused(pid_t pid, NothingFocused& nothing) {
  SearchBudget budget{.deadline = std::min(Clock::now() + kFocusSearchBudget, calls_.deadline())};
  bool windows_left = false, app_seen = false, window_active = false;
  for (auto& app : calls_.applications()) {
    if (calls_.process_of(app.get()) != pid) continue;
    asked_app_ = ATSPI_OBJECT(app.get())->app;
    const gint windows = calls_.child_count(app.get());
    windows_left = windows_left || windows > kMaxChildren;
    app_seen = true;
    for (gint w = 0; w < std::min(windows, kMaxChildren); ++w) {
      budget.spend();
      auto window = calls_.child_at(app.get(), w);
      if (!window) continue;
      const auto window_states = calls_.states_of(window.get());
      if (!contains(window_states.get(), ATSPI_STATE_ACTIVE)) continue;
      window_active = true;
      auto collection = calls_.collection_of(window.get());
      Field found;
      bool walk = true;
      if (collection) {
        if (auto asked = calls_.first_focused_in(collection.get())) {
          walk = false;
          if (*asked) {
            found = innermost_field(asked->get(), ATSPI_STATE_SHOWING, budget);
          } else if (embeds_other_processes(calls_.toolkit_of(app.get()))) {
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
        const bool on_screen = places_on_screen(app.get());
        found = with_field_beside(std::move(found), budget);
        found.on_screen = on_screen;
        return found;
      }
    }
  }
  if (windows_left) throw NoAnswer{};
  nothing.why = window_active ? "nothing in the active window has the focus"
                : app_seen    ? "no window of the application is active"
                              : "the application is not on the accessibility bus";
  nothing.focus_unnamed = app_seen;
  return {};
}

// The focused object of a window whose application says none of its own objects has the
// focus: it may be in a view of another process the window embeds. Looked for by the walk,
// which enters the sockets such views sit in; a window too large to walk within the
// search's bounds has nothing focused, as its application says.
Field FieldSearch::focused_in_embedded_views(AtspiAccessible* window, AtspiStateSet* window_states,
                                             SearchBudget& budget, bool& spent) {
  try {
    return find_focused(window, window_states, ATSPI_STATE_SHOWING, budget);
  } catch (const SearchSpent&) {
    spent = true;
    return {};
  }
}

// Whether the application's toolkit gives rectangles on the screen.
bool FieldSearch::places_on_screen(AtspiAccessible* app) {
  return places_windows_on_screen(calls_.toolkit_of(app), calls_.toolkit_version_of(app));
}

}  // namespace vl::platform::reader
