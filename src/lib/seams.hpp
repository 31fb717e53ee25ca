// The operations that start-up, setup and the handlers call into subsystems which are
// wired in later: each forwards to its subsystem once that exists, and does nothing (or
// the least that keeps the program consistent) until then. One place to find them all.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/state/app_state.hpp"
#include "core/state/finish.hpp"

namespace vl::lib::seams {

// Body of the keyboard-hook thread: watches the desktop's keys for the process lifetime and
// runs the hook's callbacks each on a thread of its own. Returns at once, after an error
// log line, when the X display or XInput2 cannot be used (the program then has no
// trigger key).
void hotkey_hook_thread(std::shared_ptr<state::AppState> state);

// Loads the local recogniser for the current speech locale when it is installed, on a thread
// of its own; `done` runs after a recogniser was loaded (not when one of that language was
// already there, nor when nothing could be loaded).
void reload_sense_voice(std::shared_ptr<state::AppState> state, std::function<void()> done);

// Opens a pooled connection to the streaming recognition service ahead of a dictation.
void prewarm_volc_connection(std::shared_ptr<state::AppState> state, boost::asio::any_io_executor blocking);

// Opens a pooled connection to the polishing service at `base_url`.
void prewarm_llm_connection(std::shared_ptr<state::AppState> state, const std::string& base_url,
                            const std::string& api_key, boost::asio::any_io_executor blocking);

// Emits "pill-telemetry" while a dictation phase shows; runs for the process lifetime.
boost::asio::awaitable<void> pill_telemetry_task(std::shared_ptr<state::AppState> state);

// The silent update check of the update task: records its findings in the state and emits;
// the transfer runs on `blocking`.
boost::asio::awaitable<void> run_update_check(std::shared_ptr<state::AppState> state,
                                              boost::asio::any_io_executor blocking);

// The engine's and hook's entry points.
void apply_live_transcript(std::shared_ptr<state::AppState> state, const std::string& text, bool definite);
void fail_dictation(std::shared_ptr<state::AppState> state, const std::string& message,
                    boost::asio::any_io_executor tasks);
void start_dictation(std::shared_ptr<state::AppState> state, bool sandbox);
// The desktop side of a dictation's finish and failure, from the facilities that exist.
state::DictationDesktop dictation_desktop(const std::shared_ptr<state::AppState>& state,
                                          boost::asio::any_io_executor tasks);
// Everything a finish run uses: the recognition routes, the polishing request, the desktop.
state::FinishEnv finish_env(const std::shared_ptr<state::AppState>& state, boost::asio::any_io_executor tasks,
                            boost::asio::any_io_executor blocking);
// Runs the finish once (it returns at once when nothing records or a finish runs).
boost::asio::awaitable<void> finish_dictation_task(std::shared_ptr<state::AppState> state, state::FinishEnv env);
void cancel_active_dictation(std::shared_ptr<state::AppState> state);

}  // namespace vl::lib::seams
