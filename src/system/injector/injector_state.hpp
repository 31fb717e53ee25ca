// What the program has typed into the dictation's target, one record per dictation, shared
// by live typing, the streamed polish and the final delivery behind the injector lock.
// Lock order: the state lock before the injector lock; never type, pause or query the
// desktop while holding it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "common/guarded.hpp"
#include "common/target_app.hpp"

namespace vl::injector {

struct InjectorRecord {
  polish::SessionContext context;
  std::string typed_text;       // what the program typed into the target, as far as it knows
  std::string last_partial;     // last trimmed partial seen by live typing (local decoding)
  std::string stream_baseline;  // streaming route: transcript the appended text was aligned to
  std::string polish_base;      // typed_text when the streamed polish began
  std::string polish_text;      // every polish delta so far
  std::optional<std::string> pending_line_start;  // held-back line start; nullopt = no hold-back
  bool polish_diverged = false;
  // In a terminal the streamed polish stops being typed at its first line break (a typed
  // line break runs the line); the rest arrives with the final delivery, pasted.
  bool held_at_line_break = false;
  // The window the first typed character went into; erasing happens only while it is still
  // in front. nullopt until something was typed.
  std::optional<std::uint64_t> target_window;
  // Live typing and the streamed polish type nothing more: the dictation was cancelled, or
  // the target stopped reading what was typed (the final delivery brings the rest).
  bool closed = false;
  // The keyboard hook's count of the program's typed characters its grabs took, when this
  // record began (see HotkeyHookState::swallowed_text).
  std::int64_t swallowed_base = 0;
};

struct InjectorState {
  explicit InjectorState(polish::SessionContext context) : record(InjectorRecord{.context = std::move(context)}) {}
  Guarded<InjectorRecord> record;  // the injector lock
  // Held by a live-typing or streamed-polish step from its plan to its last key, so what
  // typed_text says is typed has been sent once this is free. Taken before the injector
  // lock, never inside it.
  std::mutex typing;
  // Requested by a cancel: a typing step waiting for its target gives way at once and sends
  // nothing more, so the typing lock is soon free.
  std::stop_source stop;
};

// Ends the typing of a cancelled dictation: nothing more is typed, and a step under way stops
// at once. Any thread; takes the injector lock briefly.
inline void close_typing(InjectorState& state) {
  state.record.lock()->closed = true;
  state.stop.request_stop();
}

using InjectorPtr = std::shared_ptr<InjectorState>;

}  // namespace vl::injector
