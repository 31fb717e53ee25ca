// The end of the process, bounded: once the program starts to quit (the tray's "quit", a
// SIGTERM, SIGINT or SIGHUP) it is gone at the latest a short grace later, whatever its event
// loop, the sound server or a transfer is doing; and every end first lets a save in progress
// reach its rename, so the last dictation's record or a setting being written is not lost, and
// undoes a mute of the output the program made. Detached threads (microphone, hook,
// transfers, web processes' channels) are never joined: the process ends around them. Nor is
// the log: a log written to a pipe whose reader has stopped reading holds every write, and the
// writer it holds keeps the log's lock from all the others, so the end never waits for a log
// line or a flush longer than kLogWait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/fs.hpp"

namespace vl::state {
class AppState;
class AutoMuteState;
}  // namespace vl::state

namespace vl::lib {

inline constexpr std::chrono::milliseconds kQuitGrace{400};
inline constexpr std::chrono::milliseconds kSaveWait{300};
// The unmute may first wait for a mute under way, each a call to a sound server that a busy
// machine answers slowly: longer than a save, since an output left muted outlives the
// program. It runs beside the save's wait; nothing is waited for when no mute is owed.
inline constexpr std::chrono::milliseconds kUnmuteWait{1000};
// A log line or flush at the end: a log that is read goes out in well under a millisecond.
inline constexpr std::chrono::milliseconds kLogWait{200};

// The save locks of config.json, history.json and lexicon.json; they live as long as the state.
std::vector<SaveMutex*> state_save_mutexes(state::AppState& state);

// Waits until none of `saves` is held (at most until `deadline`) and keeps them all: no save
// starts any more, since the caller ends the process next. False when one was still held at
// the deadline (that save is cut off; its file keeps the content it had before).
bool hold_saves(const std::vector<SaveMutex*>& saves, std::chrono::steady_clock::time_point deadline);

// Runs `step` on a thread of its own and waits for it at most until `deadline`. Whether it
// finished in time; a step still running then goes on, detached, until the process ends.
// False too when no thread can be made (the step does not run). Any thread.
bool finish_within(std::function<void()> step, std::chrono::steady_clock::time_point deadline);

// Ends the process with `code`: flushes the log and the standard streams, waiting for that at
// most `log_wait`, then ends whatever the flush is doing; no static destructor runs. Any thread.
[[noreturn]] void end_process(int code, std::chrono::milliseconds log_wait = kLogWait);

// Pays the mute debt of `mute` for the quit (close_for_quit) on a thread of its own, waiting
// for it at most until `deadline`. Whether it was paid in time (else the debt stays written
// down for the next start). Any thread.
bool unmute_for_quit(std::shared_ptr<state::AutoMuteState> mute, std::chrono::steady_clock::time_point deadline);

// Once per process (later calls do nothing): a thread that, `grace` after this call, undoes
// the mute of `mute` (if given; waiting at most `unmute_wait`) while it holds `saves` (waiting
// at most `save_wait` for one in progress), logs that the quit did not finish in time and
// ends the process with code 0, giving the log line and the flush at most `log_wait` each.
// Call it before the quit's first log line, which may be the one that never returns. Returns
// at once; any thread.
void arm_quit_deadline(std::vector<SaveMutex*> saves, std::shared_ptr<state::AutoMuteState> mute,
                       std::chrono::milliseconds grace = kQuitGrace, std::chrono::milliseconds save_wait = kSaveWait,
                       std::chrono::milliseconds unmute_wait = kUnmuteWait,
                       std::chrono::milliseconds log_wait = kLogWait);

// How long ago the quit began (the first arm_quit_deadline), for the quit's log; nullopt
// before. Any thread.
std::optional<std::chrono::milliseconds> since_quit_began();

}  // namespace vl::lib
