// Every phase change of a dictation, and what follows it in one order: the phase is stored,
// the pill is shown (any phase but idle) or hidden, "pill-telemetry" goes out, then
// "state-changed". Between changes the telemetry task keeps the pill's level moving, and the
// delayed hide returns a finished dictation to idle.
//
// Locks: the application-handle lock before the state lock and before the level lock; the
// state lock and the level lock are never held together; nothing is emitted under the state
// lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/state/app_state.hpp"

namespace vl::state {

inline constexpr std::string_view kPillTelemetryEvent = "pill-telemetry";
inline constexpr std::chrono::milliseconds kTelemetryPeriod{33};
// While idle the task waits this much longer between looks and sends nothing.
inline constexpr std::chrono::milliseconds kIdleLookInterval{120};
inline constexpr std::chrono::milliseconds kHideAfterCompleted{380};
inline constexpr std::chrono::milliseconds kHideAfterSaved{2600};
inline constexpr std::chrono::milliseconds kHideAfterError{2600};

struct PillTelemetry {
  DictationPhase phase;
  float audio_level = 0.05f;
  std::uint64_t recognized_count = 0;
  bool enable_live_inline_typing = false;
};

// {"phase", "audioLevel" (null when not finite), "recognizedCount", "enableLiveInlineTyping"}.
std::string pill_telemetry_json(const PillTelemetry& telemetry);
// Emits "pill-telemetry" to the pill's page, the one page that reads it: thirty times a second
// while a dictation shows, the main panel would only parse and drop it.
void emit_pill_telemetry(shell::AppHandle& handle, const PillTelemetry& telemetry);

// Stores the phase, shows or hides the pill, sends the telemetry (once the shell's handle is
// stored) and emits "state-changed". Any thread holding no lock; blocking for the caret
// query when the pill appears.
void set_dictation_phase(AppState& state, DictationPhase phase);

// Every 33 ms while a dictation phase is shown: smooths the level and sends the telemetry;
// while idle it sends nothing and looks again every kIdleLookInterval (+ a period). Runs for
// the process lifetime; any executor (it needs no strand).
boost::asio::awaitable<void> pill_telemetry_task(std::shared_ptr<AppState> state);

// After `delay`, unless a new dictation is listening or polishing: idle phase (stored
// directly, no "state-changed"), pill hidden, idle telemetry sent. Returns at once.
void schedule_pill_hide(std::shared_ptr<AppState> state, std::chrono::milliseconds delay,
                        boost::asio::any_io_executor tasks);

}  // namespace vl::state
