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

namespace vl::lib::seams {

// Body of the keyboard-hook thread: watches the desktop's keys for the process lifetime and
// runs the hook's callbacks each on a thread of its own. Returns at once, after an error
// log line, when the X display or XInput2 cannot be used (the program then has no
// trigger key).
void hotkey_hook_thread(std::shared_ptr<state::AppState> state);

// Loads the local recogniser when it is installed, on a thread of its own; `done` runs
// after the attempt. Not installed (or not built yet): returns without calling `done`.
void reload_sense_voice(std::shared_ptr<state::AppState> state, std::function<void()> done);

// Opens a pooled connection to the streaming recognition service ahead of a dictation.
void prewarm_volc_connection(std::shared_ptr<state::AppState> state, boost::asio::any_io_executor blocking);

// Opens a pooled connection to the polishing service at `base_url`.
void prewarm_llm_connection(std::shared_ptr<state::AppState> state, const std::string& base_url,
                            const std::string& api_key, boost::asio::any_io_executor blocking);

// Emits "pill-telemetry" while a dictation phase shows; runs for the process lifetime.
boost::asio::awaitable<void> pill_telemetry_task(std::shared_ptr<state::AppState> state);

// The update check: the manifest (JSON) when an update is available, nullopt when none is,
// or an error text. Records its findings in the state and emits.
boost::asio::awaitable<std::expected<std::optional<Json>, std::string>> run_update_check(
    std::shared_ptr<state::AppState> state, bool manual);

// The engine's and hook's entry points.
void apply_live_transcript(std::shared_ptr<state::AppState> state, const std::string& text, bool definite);
void fail_dictation(std::shared_ptr<state::AppState> state, const std::string& message);
void start_dictation(std::shared_ptr<state::AppState> state, bool sandbox);
boost::asio::awaitable<void> finish_dictation_task(std::shared_ptr<state::AppState> state);
void cancel_active_dictation(std::shared_ptr<state::AppState> state);

}  // namespace vl::lib::seams
