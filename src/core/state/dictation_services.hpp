// What the start, cancel and context capture of a dictation need from the runtime and the
// engine's other tasks, filled by start-up. The desktop functions override the platform's
// own calls (tests drive the engine with them); empty ones fall back to the platform.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "audio/volc_asr/volc_session.hpp"
#include "core/state/history.hpp"
#include "core/state/lock_watch.hpp"

namespace vl::state {

// The window in front: its executable's name without ".exe", the file name, the title,
// the window class; and whether nothing that takes keys is in front at all.
struct ForegroundApp {
  std::string process_name;
  std::string exe_name;
  std::string window_title;
  std::string window_class;
  bool nothing_in_front = false;
};

// The focused element: its trimmed selection, the end of its text (at most 140
// characters), and whether it takes typed text; without a selection, which step of the read
// found nothing (for the log), and whether that was an application on the accessibility bus
// naming no focused element yet (the one answer a later read can change).
struct FocusedSelectionRead {
  std::string selected_text;
  std::string element_text;
  bool takes_text = false;
  std::string none_found;
  bool focus_unnamed = false;
};

struct DictationServices {
  // The asynchronous runtime that runs streaming sessions. Without one nothing streams.
  boost::asio::any_io_executor tasks;
  // Where the streaming sessions connect (tests point it at a mock server).
  volc::VolcSessionOptions volc_options;

  std::function<ForegroundApp()> foreground_app_info;
  // The slowest read (accessibility); only the context thread calls it.
  std::function<FocusedSelectionRead()> read_focused_selection;
  std::function<std::string()> read_clipboard_text;
  // n Backspace presses and releases in one batch to whatever window has the focus.
  std::function<void(std::size_t n)> erase_chars;
  // The phase setter (stores, shows or hides the pill, emits). Empty: the phase is stored
  // and "state-changed" emitted.
  std::function<void(const DictationPhase&)> set_dictation_phase;
  // The phase setter's delayed hide (back to idle unless a new dictation shows). Empty: the
  // failure path times it on `tasks` itself.
  std::function<void(std::chrono::milliseconds delay)> schedule_pill_hide;

  // Connection pre-warms; each returns at once.
  std::function<void(const std::string& base_url, const std::string& api_key)> prewarm_llm_connection;
  std::function<void(const std::string& base_url, const std::string& api_key)> prewarm_openai_asr;

  // Engine tasks that run beside a dictation: each puts a fresh stop flag into the
  // engine-task slot (raising the one it replaces) and ends when that flag is raised or the
  // dictation stops recording. Empty: the dictation runs without them.
  std::function<void()> start_local_decoding;
  std::function<void()> start_weak_network_watchdog;
  // A streaming session's failure: the engine's switch to the local recogniser, with the
  // notice to show.
  std::function<void(const std::string& message)> switch_to_local_recognition;

  // Ends the recording dictation as the user's stop key does (its finish, on the runtime);
  // the screen lock's watch calls it when the screen locks during the recording. Empty: a
  // lock ends no recording (the finish still types nothing into the locker).
  std::function<void()> finish_dictation;
  // How often that watch asks the lock (see lock_watch.hpp).
  std::chrono::milliseconds lock_look = kLockLook;

  // Runs the dictation-context body on a thread of its own; false when none could be
  // started. Empty: a detached std::thread.
  std::function<bool(std::function<void()>)> spawn_context_thread;
};

using DictationServicesPtr = std::shared_ptr<const DictationServices>;

}  // namespace vl::state
