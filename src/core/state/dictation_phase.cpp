#include "core/state/dictation_phase.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/state/history.hpp"
#include "core/state/snapshot.hpp"
#include "system/injector/level_meter.hpp"
#include "system/injector/pill.hpp"

namespace vl::state {

namespace asio = boost::asio;

namespace {

bool is_idle(const DictationPhase& phase) { return std::holds_alternative<PhaseIdle>(phase); }
bool is_running(const DictationPhase& phase) {
  return std::holds_alternative<PhaseListening>(phase) || std::holds_alternative<PhasePolishing>(phase);
}

// The float's shortest decimal form, so 0.05f is written 0.05 and not as its double value.
double as_short_decimal(float v) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return std::strtod(std::string(buf, end).c_str(), nullptr);
}

PillTelemetry idle_telemetry() { return PillTelemetry{PhaseIdle{}, 0.05f, 0, false}; }

// Under the app-handle lock: the level step, the count and the emission. No state lock held.
void send_telemetry(AppState& state, const DictationPhase& phase, bool live_inline) {
  auto handle = state.app_handle.lock();
  if (!*handle) return;
  const float level = injector::smooth_level();
  const auto count = injector::level_meter().lock()->recognized_count;
  emit_pill_telemetry(**handle, PillTelemetry{phase, level, count, live_inline});
}

// Shows or hides the pill as the phase stands now, not as the caller set it: a delayed hide
// that decided just before a new dictation's show, or two phase setters whose steps cross,
// would otherwise leave the pill hidden through a dictation (or shown while idle). Whether
// the pill is shown. No lock held by the caller.
bool pill_follows_phase(AppState& state) {
  std::lock_guard order(state.pill_order);
  const bool show = !is_idle(state.inner.lock()->phase);
  injector::set_pill_visible(state.pill_overlay, show);
  return show;
}

}  // namespace

std::string pill_telemetry_json(const PillTelemetry& t) {
  Json out = Json::object();
  out["phase"] = phase_to_json(t.phase);
  out["audioLevel"] = std::isfinite(t.audio_level) ? Json(as_short_decimal(t.audio_level)) : Json(nullptr);
  out["recognizedCount"] = t.recognized_count;
  out["enableLiveInlineTyping"] = t.enable_live_inline_typing;
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void emit_pill_telemetry(shell::AppHandle& handle, const PillTelemetry& telemetry) {
  handle.emit_to(injector::kPillLabel, kPillTelemetryEvent, pill_telemetry_json(telemetry));
}

void set_dictation_phase(AppState& state, DictationPhase phase) {
  DictationPhase old;
  {
    auto inner = state.inner.lock();
    old = std::exchange(inner->phase, phase);
  }
  // One line per change of kind (never the text): the log then tells where a dictation stopped.
  if (old.index() != phase.index()) spdlog::info("dictation phase: {}", phase_to_json(phase)["kind"].get<std::string>());
  pill_follows_phase(state);
  {
    auto handle = state.app_handle.lock();
    if (*handle) {
      const bool live_inline = state.inner.lock()->preferences.enable_live_inline_typing;
      const float level = injector::smooth_level();
      const auto count = injector::level_meter().lock()->recognized_count;
      emit_pill_telemetry(**handle, PillTelemetry{phase, level, count, live_inline});
    }
  }
  emit_state_changed(state);
}

asio::awaitable<void> pill_telemetry_task(std::shared_ptr<AppState> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (true) {
    // Ticks missed while waiting are skipped: the pill needs one every 33 ms at most.
    next = std::max(next + kTelemetryPeriod, std::chrono::steady_clock::now());
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    DictationPhase phase;
    bool live_inline = false;
    {
      auto inner = state->inner.lock();
      phase = inner->phase;
      live_inline = inner->preferences.enable_live_inline_typing;
    }
    if (is_idle(phase)) {
      // Nothing to show; the phase setter sends a change at once, so looking again a little
      // later is enough.
      timer.expires_after(kIdleLookInterval);
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }
    send_telemetry(*state, phase, live_inline);
  }
}

void schedule_pill_hide(std::shared_ptr<AppState> state, std::chrono::milliseconds delay,
                        asio::any_io_executor tasks) {
  const bool had_handle = static_cast<bool>(*state->app_handle.lock());
  asio::co_spawn(
      tasks,
      [state, delay, had_handle]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
        bool running = false;
        {
          auto inner = state->inner.lock();
          running = is_running(inner->phase);
          if (!running) inner->phase = PhaseIdle{};
        }
        // A dictation that began since keeps its pill.
        if (running || pill_follows_phase(*state)) co_return;
        if (!had_handle) co_return;
        auto handle = state->app_handle.lock();
        if (*handle) emit_pill_telemetry(**handle, idle_telemetry());
      },
      asio::detached);
}

}  // namespace vl::state
