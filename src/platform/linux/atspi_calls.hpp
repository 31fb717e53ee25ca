// The accessibility reader's AT-SPI client calls (atspi_reads.hpp), each with its bound: a
// question ends at the first call that an application let run into the call time-out
// (whatever else the question needed of that application would cost as much), and before any
// call once the program has stopped waiting. The search for the field (atspi_field_search.hpp)
// and the reads of a field (atspi_field_reads.hpp) speak to applications only through here, in
// terms of objects, states and text, never of libatspi's errors and ownership.
//
// One question at a time, on the reader's only GLib thread.
#pragma once

#include <atspi/atspi.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/focus.hpp"
#include "platform/linux/atspi_toolkits.hpp"

namespace vl::platform::reader {

using Clock = std::chrono::steady_clock;

template <class T>
struct GUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
// A GObject the reader owns a reference to.
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

// A reference of the reader's own to `obj` (not null).
GPtr<AtspiAccessible> ref(AtspiAccessible* obj);
// Whether `a` and `b` name one object of one application (libatspi may hold two proxies).
bool same_object(AtspiAccessible* a, AtspiAccessible* b);
// Whether `set` (may be null) holds `state`.
bool contains(AtspiStateSet* set, AtspiStateType state);

// The question ends unanswered: an application let a call run into its time-out, a bound of
// the search was reached, or the program no longer waits for the answer.
struct NoAnswer {};

class AtspiCalls {
 public:
  explicit AtspiCalls(std::chrono::milliseconds call_timeout);

  // A question the program waits for until `deadline`, or until `moved_on` says it has stopped
  // waiting earlier (another question or the end of the program has arrived).
  void begin_question(Clock::time_point deadline, std::function<bool()> moved_on);
  void end_question();
  // Connects to the accessibility bus and meets the registry, within `limit`, so the first
  // question is not the one to wait for it.
  void prepare(std::chrono::milliseconds limit);

  Clock::time_point deadline() const { return deadline_; }
  std::chrono::milliseconds call_timeout() const { return call_timeout_; }
  // This reader has met enough objects to be replaced by a fresh one.
  bool worn_out() const;
  // False when the accessibility bus cannot be reached.
  bool ensure_atspi();

  // `f()`, unless the question has ended; throws NoAnswer when the call used up the time-out
  // (a call that timed out has nothing to give back: a null object, -1, no text).
  template <class F>
  auto call(F&& f) {
    if (given_up()) throw NoAnswer{};
    const auto began = Clock::now();
    auto result = f();
    if (judging_ && Clock::now() - began >= silence_) throw NoAnswer{};
    return result;
  }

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

  // --- what an object is
  GPtr<AtspiStateSet> states_of(AtspiAccessible* obj);
  bool has_state(AtspiAccessible* obj, AtspiStateType state);
  // Editable and not read-only.
  bool is_editable(AtspiAccessible* obj);
  AtspiRole role_of(AtspiAccessible* obj);
  // A text field's or a document's role (what takes typed text even without a text interface).
  bool is_text_role(AtspiAccessible* obj);
  // A field (atspi_toolkits.hpp): where typed text goes and can be read back.
  bool is_field(AtspiAccessible* obj);
  static bool is_field(AtspiRole role, AtspiStateSet* states);
  // An editable single- or multi-line text field, as opposed to a document: its text is read whole.
  bool is_editable_entry(AtspiAccessible* obj);
  // Laid out as a block (the CSS display a browser names), so its text is on lines of its own.
  bool is_block(AtspiAccessible* obj);

  // --- where it is
  gint child_count(AtspiAccessible* obj);
  GPtr<AtspiAccessible> child_at(AtspiAccessible* obj, gint i);
  GPtr<AtspiAccessible> parent_of(AtspiAccessible* obj);
  // -1 when the application does not say.
  gint index_in_parent(AtspiAccessible* obj);
  // The object an object character at `offset` of `obj`'s text stands for.
  GPtr<AtspiAccessible> embedded_object_at(AtspiAccessible* obj, gint offset);
  // The first focused object below the collection's object, as its application finds it in one
  // call; a null object when it says none is focused there; nullopt when the call failed.
  std::optional<GPtr<AtspiAccessible>> first_focused_in(AtspiCollection* collection);
  GPtr<AtspiCollection> collection_of(AtspiAccessible* obj);
  // The objects the application of `window` lists in its cache (atspi_toolkits.hpp), at most
  // `limit`; nullopt where it keeps none.
  std::optional<std::vector<CachedAccessible>> cached_objects(AtspiAccessible* window, std::size_t limit);

  // --- its text
  GPtr<AtspiText> text_of(AtspiAccessible* obj);
  bool has_text(AtspiAccessible* obj);
  std::string text_between(AtspiText* text, gint start, gint end, bool* failed = nullptr);
  gint character_count(AtspiText* text, bool* failed = nullptr);
  gint selection_count(AtspiText* text);
  // The first selected range; nullopt without one.
  std::optional<std::pair<gint, gint>> first_selection(AtspiText* text);
  gint caret_offset(AtspiText* text);
  std::optional<Rect> char_rect(AtspiText* text, gint offset, AtspiCoordType coordinates);
  std::optional<Rect> extents(AtspiAccessible* obj, AtspiCoordType coordinates);
  // Whether the text at `offset` says it can be edited (its "editable" text attribute, its
  // defaults included), as a browser's editable block does where it marks no state.
  bool says_editable(AtspiText* text, gint offset);
  // The blocks of a document without text of its own, in order: the objects below it that
  // have text (not entered further: their text holds what lies below them), found by entering
  // the objects without text, at most `max_objects` objects looked at in all. `visit(block,
  // its text)` returns false to stop.
  void for_each_block(AtspiAccessible* document, int max_objects,
                      const std::function<bool(AtspiAccessible*, AtspiText*)>& visit);

  // --- the desktop
  // The accessible applications, as the registry lists them (calls to the registry and the
  // bus, which say nothing of any application).
  std::vector<GPtr<AtspiAccessible>> applications();
  pid_t process_of(AtspiAccessible* app);
  std::string toolkit_of(AtspiAccessible* app);
  std::string toolkit_version_of(AtspiAccessible* app);

 private:
  bool given_up() const;
  // The calls made meanwhile go to the registry and the bus, not to the application asked
  // about: one of them that is slow says nothing about that application.
  struct NotJudging {
    explicit NotJudging(AtspiCalls& calls) : calls(calls) { calls.judging_ = false; }
    ~NotJudging() { calls.judging_ = true; }
    AtspiCalls& calls;
  };

  std::chrono::milliseconds call_timeout_;
  std::chrono::nanoseconds silence_;
  bool atspi_ready_ = false;
  bool judging_ = true;
  Clock::time_point deadline_;
  std::function<bool()> moved_on_;
  long objects_met_ = 0;
};

}  // namespace vl::platform::reader
