// The screen lock's watch over one dictation. A lock is the user walking away: a dictation
// that records when it comes ends there, as at the user's stop key (the recogniser's text is
// kept, and the finish, on a locked screen, leaves it on the clipboard and in the history),
// and whatever of the dictation is being typed stops, so the rest never goes into the
// locker's password box. The finish of a dictation also asks the lock before it types at
// all; the watch covers a lock that comes while the words are spoken or typed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace vl::state {

class AppState;

// How often the watch asks the lock: the question costs well under a millisecond, and keys
// typed between the lock and the next look go into the locker's password box.
inline constexpr std::chrono::milliseconds kLockLook{25};

// Whether dictation number `dictation` still records, or its finish runs.
bool dictation_under_way(AppState& state, std::uint64_t dictation);

// Runs on the runtime while dictation number `dictation` is under way, asking the screen lock
// of the state's platform every `look`. At the first lock it stops the dictation's typing
// (live partials, the streamed polish and the final delivery's typing: a step under way
// sends nothing more) and, while the dictation records and no finish has begun, calls
// `finish`; then it ends. Ends too once the dictation is over or the state gone; holds the
// state only while it looks. Asks the lock on the runtime's thread (its answer takes at most
// a few requests to the display server). Never throws.
boost::asio::awaitable<void> screen_lock_watch(std::weak_ptr<AppState> state, std::uint64_t dictation,
                                               std::function<void()> finish,
                                               std::chrono::milliseconds look = kLockLook);

}  // namespace vl::state
