/*
 * Puts questions to other applications about their accessible objects through libatspi and hands
 * the answers back as owned C++ values. Requests run as lambdas inside call or call_or_nothing,
 * while begin_question and end_question set the deadline and the moved_on_ check that given_up
 * reads. ensure_atspi has to succeed before the reads, since it initialises libatspi and bounds
 * its time-outs. Objects obtained as children, embedded objects or focus matches add to
 * objects_met_, from which worn_out tells that the reader should be replaced.
 */
#include "platform/linux/atspi_calls.hpp"

#include <dbus/dbus.h>

#include <algorithm>
#include <string_view>

namespace vl::platform::reader {

namespace {

// Applications on the desktop looked at.
constexpr gint kMaxApplications = 1000;
// libatspi keeps every object it has met for as long as that object's application runs. A
// reader that has met this many objects ends after its answer (the program starts a fresh
// one for the next question), so an application that names new objects on every question
// cannot grow the reader without end.
constexpr long kMaxObjectsMet = 100'000;
// How deep below a document its blocks are looked for, and how many children of one object.
constexpr std::size_t kMaxBlockDepth = 8;
constexpr gint kMaxBlockChildren = 400;

// Takes over a GLib string and frees it. Null becomes an empty string, so a caller that must tell
// the two apart needs a separate failure flag, as text_between has.
std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Takes over the rectangle and turns its size into right and bottom edges: x 10, y 20, width 100,
// height 30 gives 10, 20, 110, 50.
std::optional<Rect> take_rect(AtspiRect* r) {
  if (!r) return std::nullopt;
  Rect out{r->x, r->y, r->x + r->width, r->y + r->height};
  g_free(r);
  return out;
}

}  // namespace

// Adds a reference of its own to a borrowed object, so the result can be kept and released like
// the owned ones; for_each_block needs that for the document at the bottom of its stack.
GPtr<AtspiAccessible> ref(AtspiAccessible* obj) {
  return GPtr<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(obj)));
}

// Two pointers can stand for one remote object, so identity is the application plus the object
// path. The path alone is not enough, as two applications may use the same one. Unless the
// pointers are equal, neither may be null.
bool same_object(AtspiAccessible* a, AtspiAccessible* b) {
  if (a == b) return true;
  const AtspiObject* x = ATSPI_OBJECT(a);
  const AtspiObject* y = ATSPI_OBJECT(b);
  return x->app == y->app && x->path && y->path && std::string_view(x->path) == y->path;
}

// A null set counts as having none of the states, so callers can pass on what states_of gave
// without a check.
bool contains(AtspiStateSet* set, AtspiStateType state) { return set && atspi_state_set_contains(set, state); }

// Multiplying before dividing keeps the nine tenths close in whole milliseconds: 250 ms gives 225
// ms, 5 ms gives 4 ms.
AtspiCalls::AtspiCalls(std::chrono::milliseconds call_timeout)
    : call_timeout_(call_timeout), silence_(call_timeout * 9 / 10) {}

// The deadline is a point in time, not a duration. moved_on is kept until end_question, so
// whatever it captures must live that long.
void AtspiCalls::begin_question(Clock::time_point deadline, std::function<bool()> moved_on) {
  deadline_ = deadline;
  moved_on_ = std::move(moved_on);
}

// Drops the callback and what it captured. The deadline stays, so given_up still goes by it until
// the next question sets another.
void AtspiCalls::end_question() { moved_on_ = nullptr; }

// Warms up ahead of a question: connects and walks the application list once, throwing the list
// away. It sets its own deadline, which the next begin_question replaces, and a NoAnswer on the
// way just ends the warm-up.
void AtspiCalls::prepare(std::chrono::milliseconds limit) {
  deadline_ = Clock::now() + limit;
  try {
    if (ensure_atspi()) applications();
  } catch (const NoAnswer&) {
  }
}

bool AtspiCalls::worn_out() const { return objects_met_ > kMaxObjectsMet; }

// Once the deadline is reached, moved_on_ is no longer asked.
bool AtspiCalls::given_up() const { return Clock::now() >= deadline_ || (moved_on_ && moved_on_()); }

// The ready flag is set only after a successful start, so a failed one is tried again on the next
// call.
bool AtspiCalls::ensure_atspi() {
  if (!atspi_ready_) {
    if (atspi_init() < 0) return false;  // 1 = already initialised
    // Both bounds: libatspi otherwise gives an application it has just met up to 15 s.
    const int ms = static_cast<int>(call_timeout_.count());
    atspi_set_timeout(ms, ms);
    atspi_ready_ = true;
  }
  return true;
}

GPtr<AtspiStateSet> AtspiCalls::states_of(AtspiAccessible* obj) {
  return GPtr<AtspiStateSet>(call([&] { return atspi_accessible_get_state_set(obj); }));
}

bool AtspiCalls::has_state(AtspiAccessible* obj, AtspiStateType state) { return contains(states_of(obj).get(), state); }

// Read-only overrides editable. Both are tested on one fetched set, so they describe the same
// answer.
bool AtspiCalls::is_editable(AtspiAccessible* obj) {
  const auto set = states_of(obj);
  return contains(set.get(), ATSPI_STATE_EDITABLE) && !contains(set.get(), ATSPI_STATE_READ_ONLY);
}

AtspiRole AtspiCalls::role_of(AtspiAccessible* obj) {
  return call_or_nothing([&](GError** error) { return atspi_accessible_get_role(obj, error); });
}

bool AtspiCalls::is_text_role(AtspiAccessible* obj) { return platform::is_text_role(role_of(obj)); }

bool AtspiCalls::is_field(AtspiAccessible* obj) {
  const auto set = states_of(obj);
  return is_field(role_of(obj), set.get());
}

// Packs the states into a mask with each state's AT-SPI number as its bit, the form
// platform::is_field takes. Only these two states are carried over; a rule there that looks at
// another one needs it added to this list.
bool AtspiCalls::is_field(AtspiRole role, AtspiStateSet* set) {
  std::uint64_t states = 0;
  for (const AtspiStateType state : {ATSPI_STATE_EDITABLE, ATSPI_STATE_READ_ONLY}) {
    // The one is widened to 64 bits before the shift because state numbers go beyond 31, read-only
    // among them.
    if (contains(set, state)) states |= std::uint64_t{1} << state;
  }
  return platform::is_field(role, states);
}

// Role, editable-text interface and states must all agree. The role comes first, so other objects
// cost no further requests.
bool AtspiCalls::is_editable_entry(AtspiAccessible* obj) {
  const AtspiRole role = role_of(obj);
  if (role != ATSPI_ROLE_ENTRY && role != ATSPI_ROLE_TEXT) return false;
  GPtr<AtspiEditableText> editable(call([&] { return atspi_accessible_get_editable_text_iface(obj); }));
  return editable && is_editable(obj);
}

// Goes by the CSS display value among the object's attributes; an object that gives none, or an
// empty one, is not a block.
bool AtspiCalls::is_block(AtspiAccessible* obj) {
  GHashTable* attributes = call_or_nothing([&](GError** error) { return atspi_accessible_get_attributes(obj, error); });
  if (!attributes) return false;
  const auto* display = static_cast<const char*>(g_hash_table_lookup(attributes, "display"));
  // Comparing only the first six characters also rules out "inline-block" and "inline-flex", while
  // "block", "list-item" or "table" pass. The string belongs to the table, so the verdict is
  // reached before the table is released.
  const bool block = display && *display && std::string_view(display).substr(0, 6) != "inline";
  g_hash_table_unref(attributes);
  return block;
}

gint AtspiCalls::child_count(AtspiAccessible* obj) {
  return call_or_nothing([&](GError** error) { return atspi_accessible_get_child_count(obj, error); });
}

// May give null even for an index below child_count, as the tree can change between the two
// requests; only a child really received is counted.
GPtr<AtspiAccessible> AtspiCalls::child_at(AtspiAccessible* obj, gint i) {
  GPtr<AtspiAccessible> child(
      call_or_nothing([&](GError** error) { return atspi_accessible_get_child_at_index(obj, i, error); }));
  if (child) ++objects_met_;
  return child;
}

GPtr<AtspiAccessible> AtspiCalls::parent_of(AtspiAccessible* obj) {
  return GPtr<AtspiAccessible>(call_or_nothing([&](GError** error) { return atspi_accessible_get_parent(obj, error); }));
}

gint AtspiCalls::index_in_parent(AtspiAccessible* obj) {
  return call_or_nothing([&](GError** error) { return atspi_accessible_get_index_in_parent(obj, error); });
}

// Goes from a character offset to the link covering it, and from there to the link's first object.
// Null at whichever step finds nothing; a negative index means no link lies at the offset.
GPtr<AtspiAccessible> AtspiCalls::embedded_object_at(AtspiAccessible* obj, gint offset) {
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

GPtr<AtspiCollection> AtspiCalls::collection_of(AtspiAccessible* obj) {
  return GPtr<AtspiCollection>(call([&] { return atspi_accessible_get_collection_iface(obj); }));
}

// Only the first: the application walks its own tree for the answer, into every child, and
// after a spreadsheet's focused sheet, its two billion cells.
std::optional<GPtr<AtspiAccessible>> AtspiCalls::first_focused_in(AtspiCollection* collection) {
  // The state set copies the states out of the array, so the array can be freed right after.
  GArray* states = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
  const AtspiStateType focused = ATSPI_STATE_FOCUSED;
  g_array_append_val(states, focused);
  GPtr<AtspiStateSet> wanted(atspi_state_set_new(states));
  g_array_free(states, TRUE);
  // Only the states restrict the match; the null attributes, roles and interfaces leave those
  // open.
  GPtr<AtspiMatchRule> rule(atspi_match_rule_new(wanted.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                 ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                 nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
  bool failed = false;
  GArray* matches = call_or_nothing(
      [&](GError** error) {
        return atspi_collection_get_matches(collection, rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE,
                                            error);
      },
      &failed);
  // Three outcomes: nullopt when the query failed, a null pointer inside when it worked but
  // nothing has the focus, else the focused object.
  std::optional<GPtr<AtspiAccessible>> out;
  if (matches && !failed) out.emplace();
  // Each match arrives with a reference that is ours to release. Wrapping all of them, though one
  // was asked for, keeps extra ones from leaking.
  for (guint i = 0; matches && i < matches->len; ++i) {
    GPtr<AtspiAccessible> match(g_array_index(matches, AtspiAccessible*, i));
    ++objects_met_;
    if (out && !*out) *out = std::move(match);
  }
  if (matches) g_array_free(matches, TRUE);
  return out;
}

// Fetches the application's whole object cache in one D-Bus message instead of walking the tree
// request by request. The connection is libatspi's own and only borrowed; without it, a bus name
// or a path there is nobody to ask, hence nullopt.
std::optional<std::vector<CachedAccessible>> AtspiCalls::cached_objects(AtspiAccessible* window, std::size_t limit) {
  const AtspiObject* object = ATSPI_OBJECT(window);
  if (!object->app || !object->app->bus || !object->app->bus_name || !object->path) return std::nullopt;
  using Message = std::unique_ptr<DBusMessage, decltype(&dbus_message_unref)>;
  Message ask(dbus_message_new_method_call(object->app->bus_name, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache",
                                           "GetItems"),
              &dbus_message_unref);
  if (!ask) return std::nullopt;
  // atspi_set_timeout does not reach a raw libdbus call, so the time-out is passed here. The error
  // is freed unread: a failure shows as a null reply.
  Message reply = call([&] {
    DBusError error;
    dbus_error_init(&error);
    Message out(dbus_connection_send_with_reply_and_block(object->app->bus, ask.get(),
                                                          static_cast<int>(call_timeout_.count()), &error),
                &dbus_message_unref);
    dbus_error_free(&error);
    return out;
  });
  return cached_accessibles_from(reply.get(), limit);
}

// Null when the object offers no text interface, which has_text and for_each_block use as their
// test for text.
GPtr<AtspiText> AtspiCalls::text_of(AtspiAccessible* obj) {
  return GPtr<AtspiText>(call([&] { return atspi_accessible_get_text_iface(obj); }));
}

bool AtspiCalls::has_text(AtspiAccessible* obj) { return text_of(obj) != nullptr; }

// Offsets count characters, not bytes of the UTF-8 result. `failed` lets the caller tell an empty
// range from a request that did not work.
std::string AtspiCalls::text_between(AtspiText* text, gint start, gint end, bool* failed) {
  return call_or_nothing([&](GError** error) { return take_string(atspi_text_get_text(text, start, end, error)); },
                         failed);
}

gint AtspiCalls::character_count(AtspiText* text, bool* failed) {
  return call_or_nothing([&](GError** error) { return atspi_text_get_character_count(text, error); }, failed);
}

gint AtspiCalls::selection_count(AtspiText* text) {
  return call_or_nothing([&](GError** error) { return atspi_text_get_n_selections(text, error); });
}

// Looks at selection 0 alone and passes the offsets on as the application gave them, without
// ordering or checking them.
std::optional<std::pair<gint, gint>> AtspiCalls::first_selection(AtspiText* text) {
  AtspiRange* range = call_or_nothing([&](GError** error) { return atspi_text_get_selection(text, 0, error); });
  if (!range) return std::nullopt;
  const std::pair<gint, gint> out{range->start_offset, range->end_offset};
  g_free(range);
  return out;
}

gint AtspiCalls::caret_offset(AtspiText* text) {
  return call_or_nothing([&](GError** error) { return atspi_text_get_caret_offset(text, error); });
}

std::optional<Rect> AtspiCalls::char_rect(AtspiText* text, gint offset, AtspiCoordType coordinates) {
  return take_rect(call_or_nothing(
      [&](GError** error) { return atspi_text_get_character_extents(text, offset, coordinates, error); }));
}

std::optional<Rect> AtspiCalls::extents(AtspiAccessible* obj, AtspiCoordType coordinates) {
  GPtr<AtspiComponent> component(call([&] { return atspi_accessible_get_component_iface(obj); }));
  if (!component) return std::nullopt;
  return take_rect(
      call_or_nothing([&](GError** error) { return atspi_component_get_extents(component.get(), coordinates, error); }));
}

// WebKitGTK says so among the defaults of a block's text attributes, not in the run at the
// offset: the run is asked with its defaults.
bool AtspiCalls::says_editable(AtspiText* text, gint offset) {
  GHashTable* attributes = call_or_nothing([&](GError** error) {
    gint start = 0, end = 0;
    return atspi_text_get_attribute_run(text, offset, TRUE, &start, &end, error);
  });
  if (!attributes) return false;
  const auto* editable = static_cast<const char*>(g_hash_table_lookup(attributes, "editable"));
  const bool out = editable && std::string_view(editable) == "true";
  g_hash_table_unref(attributes);
  return out;
}

// Calls visit for objects that have text, without descending into them; objects without text are
// opened as containers. A false from visit ends the whole walk.
void AtspiCalls::for_each_block(AtspiAccessible* document, int max_objects,
                                const std::function<bool(AtspiAccessible*, AtspiText*)>& visit) {
  // Depth-first, an explicit stack of (object, next child) so a deep tree costs no recursion.
  struct Level {
    GPtr<AtspiAccessible> object;
    gint next = 0;
    gint count = 0;
  };
  std::vector<Level> stack;
  // The document's own child count is not cut to kMaxBlockChildren; max_objects bounds it.
  stack.push_back({ref(document), 0, child_count(document)});
  while (!stack.empty() && max_objects > 0) {
    auto& top = stack.back();
    if (top.next >= top.count) {
      stack.pop_back();
      continue;
    }
    auto child = child_at(top.object.get(), top.next++);
    // Charged before the null check, so children that cannot be fetched use up the budget too.
    --max_objects;
    if (!child) continue;
    if (auto text = text_of(child.get())) {
      if (!visit(child.get(), text.get())) return;
    } else if (stack.size() < kMaxBlockDepth) {
      const gint n = child_count(child.get());
      // The document is the first level, so with a limit of 8 the deepest objects visited lie
      // eight below it. The push may move the stack's storage, after which `top` must not be used.
      if (n > 0) stack.push_back({std::move(child), 0, std::min(n, kMaxBlockChildren)});
    }
  }
}

std::vector<GPtr<AtspiAccessible>> AtspiCalls::applications() {
  // Held until the return, so it spans the child count and each child_at below.
  NotJudging registry(*this);
  std::vector<GPtr<AtspiAccessible>> out;
  GPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return out;
  const gint apps = std::min(child_count(desktop.get()), kMaxApplications);
  for (gint a = 0; a < apps; ++a) {
    // Children that give nothing are skipped, so a position in the result need not be the
    // desktop's child index.
    if (auto app = child_at(desktop.get(), a)) out.push_back(std::move(app));
  }
  return out;
}

// The process id comes from the bus daemon, which knows the connection's owner, not from the
// application itself.
pid_t AtspiCalls::process_of(AtspiAccessible* app) {
  NotJudging bus(*this);
  return static_cast<pid_t>(
      call_or_nothing([&](GError** error) { return atspi_accessible_get_process_id(app, error); }));
}

// libatspi keeps what an application said of its toolkit: asked once.
std::string AtspiCalls::toolkit_of(AtspiAccessible* app) {
  return take_string(call_or_nothing([&](GError** error) { return atspi_accessible_get_toolkit_name(app, error); }));
}

std::string AtspiCalls::toolkit_version_of(AtspiAccessible* app) {
  return take_string(call_or_nothing([&](GError** error) { return atspi_accessible_get_toolkit_version(app, error); }));
}

}  // namespace vl::platform::reader
