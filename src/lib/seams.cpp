/*
 * Forwards start-up, setup and command-handler calls to the recognition, polishing, hotkey, update
 * and dictation code, so that callers depend on this one set of functions. Most bodies only pass
 * their arguments on; the rest check that a client exists, take settings under their lock, or turn
 * a failure into a log line. The executors come from the caller: `blocking` goes to transfers and
 * decoding, `tasks` to the desktop side of a dictation. A finish takes two steps: finish_env
 * gathers the services, then finish_dictation_task runs with them.
 */
#include "lib/seams.hpp"

#include <spdlog/spdlog.h>

#include "audio/dsp/resample.hpp"
#include "audio/openai_asr/prewarm.hpp"
#include "audio/sense_voice/reload.hpp"
#include "commands/shortcut_capture.hpp"
#include "commands/update_ops.hpp"
#include "core/polish/prewarm.hpp"
#include "core/state/app_state.hpp"
#include "core/state/dictation.hpp"
#include "core/state/dictation_desktop.hpp"
#include "core/state/dictation_phase.hpp"
#include "core/state/finish_services.hpp"
#include "core/state/live_typing.hpp"
#include "core/state/local_route.hpp"
#include "lib/local_recognition.hpp"
#include "platform/linux/keyboard_hook_x11.hpp"
#include "system/hotkey/hook_driver.hpp"
#include "system/injector/level_meter.hpp"

namespace vl::lib::seams {

// Keeps the calling thread inside the hook's run, so it needs a thread of its own. A null `state`
// is accepted here: the driver then gets a null input and a null session lock.
void hotkey_hook_thread(std::shared_ptr<state::AppState> state) {
  // The hook's record is process-wide; the state reaches it through the callbacks that
  // setup stored there.
  auto scheduler = hotkey::make_thread_scheduler();
  // The driver is handed `*scheduler`, so the scheduler is declared first and, locals being
  // destroyed in reverse order, goes last.
  hotkey::HookDriver driver(hotkey::hotkey_hook_state(), *scheduler,
                            hotkey::alt_guard_through(state ? state->platform.input : nullptr),
                            [state](const hotkey::TriggerConfig& trigger, platform::CombinationGrab outcome) {
                              commands::report_trigger_grab(state, trigger, outcome);
                            },
                            state ? state->platform.session_lock : nullptr);
  auto hook = platform::make_x11_keyboard_hook();
  if (auto ran = hook->run(driver); !ran) {
    // Dictation can still be started from the window; there is just no trigger key.
    spdlog::error("win_hook: Failed to install WH_KEYBOARD_LL hook: {}", ran.error());
  }
}

void reload_sense_voice(std::shared_ptr<state::AppState> state, std::function<void()> done) {
  reload_local_recogniser(state, std::move(done));
}

void prewarm_volc_connection(std::shared_ptr<state::AppState> state, boost::asio::any_io_executor blocking) {
  // Without a streaming client there is nothing to warm, so this returns before touching the
  // settings lock.
  if (!state->engine->volc) return;
  openai_asr::PrewarmSettings settings;
  {
    // The inner block releases the settings lock before the prewarm is called, so nobody waits for
    // the settings on its account.
    auto current = state->engine->recognition_settings->lock();
    // Filled by position: the order must match the declaration of PrewarmSettings.
    settings = {current->asr_provider, current->volc_speech_key, current->openai_asr_base_url,
                current->openai_asr_key};
  }
  openai_asr::prewarm_volc_connection(blocking, settings, *state->engine->volc, state->engine->transcription_client);
}

void prewarm_llm_connection(std::shared_ptr<state::AppState> state, const std::string& base_url,
                            const std::string& api_key, boost::asio::any_io_executor blocking) {
  if (!state->llm_clients) return;
  // The prewarm gets a way to run jobs rather than an executor; post only queues a job and never
  // runs it inside the call.
  polish::prewarm_llm_connection(*state->llm_clients, base_url, api_key,
                                 [blocking](std::function<void()> job) { boost::asio::post(blocking, std::move(job)); });
}

boost::asio::awaitable<void> pill_telemetry_task(std::shared_ptr<state::AppState> state) {
  co_await state::pill_telemetry_task(std::move(state));
}

boost::asio::awaitable<void> run_update_check(std::shared_ptr<state::AppState> state,
                                              boost::asio::any_io_executor blocking) {
  // A failed check ends here as an info line, so the awaiting task sees a normal return.
  auto result = co_await commands::run_update_check(std::move(state), false, std::move(blocking));
  if (!result) spdlog::info("update check: {}", result.error());
}

void apply_live_transcript(std::shared_ptr<state::AppState> state, const std::string& text, bool definite) {
  state::apply_live_transcript(state, text, definite);
}
void fail_dictation(std::shared_ptr<state::AppState> state, const std::string& message,
                    boost::asio::any_io_executor) {
  spdlog::warn("dictation failed: {}", message);
  state::fail_dictation(state, message);
}
void start_dictation(std::shared_ptr<state::AppState> state, bool sandbox) { state::start_dictation(state, sandbox); }

state::DictationDesktop dictation_desktop(const std::shared_ptr<state::AppState>& state,
                                          boost::asio::any_io_executor tasks) {
  return state::make_dictation_desktop(state->platform, tasks);
}

state::FinishEnv finish_env(const std::shared_ptr<state::AppState>& state, boost::asio::any_io_executor tasks,
                            boost::asio::any_io_executor blocking) {
  state::FinishEnv env;
  env.blocking = blocking;
  state::RecogniserHooks recogniser;
  recogniser.to_pcm16 = [](std::span<const float> samples, double rate) { return dsp::resample_to_pcm16(samples, rate); };
  recogniser.reset_level_meter = [] { injector::reset_level_meter(); };
  // Captures only the engine's recogniser slot, not the whole state, and dereferences it when a
  // decode runs.
  recogniser.local_decode_blocking = [slot = state->engine->sense_voice](std::vector<float> samples, std::uint32_t rate,
                                                                         bool agc) {
    return state::decode_local_blocking(*slot, std::move(samples), rate, agc);
  };
  // `recogniser` is moved from here, so its hooks must all be set above.
  env.transcript = state::make_transcript_services(state, blocking, std::move(recogniser));
  env.polish_request = state::make_polish_request(state);
  env.desktop = dictation_desktop(state, tasks);
  return env;
}

// Parameters are taken by value because the coroutine starts only when awaited or spawned, and may
// outlive the caller's own variables.
boost::asio::awaitable<void> finish_dictation_task(std::shared_ptr<state::AppState> state, state::FinishEnv env) {
  co_await state::finish_dictation(std::move(state), std::move(env));
}

void cancel_active_dictation(std::shared_ptr<state::AppState> state) { state::cancel_active_dictation(state); }

}  // namespace vl::lib::seams
