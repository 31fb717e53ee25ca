// The start of a dictation. From the moment the recording flag is set, cancel, failure or a
// finish may run on another thread while the start still works; every step with an effect
// (the pill, the mute, the capture record, the session, the engine task) therefore runs
// under the dictation-number lock after checking that this start's dictation is still the
// current one, so a start on its way never acts on a dictation that has ended or on a newer
// one.
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <thread>

#include "audio/dsp/resample.hpp"
#include "audio/engine/level_meter.hpp"
#include "common/text_util.hpp"
#include "core/state/credentials.hpp"
#include "core/state/dictation.hpp"
#include "core/state/hot_words.hpp"
#include "core/state/lock_watch.hpp"
#include "core/state/recognition_settings.hpp"
#include "system/hotkey/hook_state.hpp"

namespace vl::state {

namespace {

constexpr std::size_t kSandboxTailChars = 140;

// What the start knows about its own dictation.
struct Start {
  std::shared_ptr<AppState> state;
  DictationServicesPtr services;
  uint64_t generation = 0;
  bool sandbox = false;
  bool own_window = false;
  ForegroundApp target;
};

// The finish of this start's dictation has begun (it may be over already). Read under the
// dictation-number lock.
bool finishing_began(const Start& start) { return start.state->finish_generation.load() == start.generation; }

// Runs `action` under the dictation-number lock when `generation` is still current and no
// finish has begun; false (nothing run) otherwise.
template <class Action>
bool if_current(const Start& start, Action&& action) {
  auto number = start.state->dictation_generation->lock();
  if (*number != start.generation || start.state->is_finishing->load() || finishing_began(start)) return false;
  action();
  return true;
}

// The failure of this start: only while its dictation is current (a cancelled start fails
// silently, the cancel already showed idle).
void fail_start(const Start& start, std::string_view message) {
  {
    auto number = start.state->dictation_generation->lock();
    if (*number != start.generation || finishing_began(start)) return;
  }
  fail_dictation(start.state, std::string(message));
}

bool streams(DictationRoute route) {
  return route == DictationRoute::cloud_channel || route == DictationRoute::volc_streaming;
}

volc::VolcEngineHooks make_volc_hooks(const std::shared_ptr<AppState>& state, const DictationServicesPtr& services) {
  volc::VolcEngineHooks hooks;
  hooks.record_partial = [recording = state->engine->recording](const std::string& text, bool definite) {
    std::lock_guard lock(recording->mutex);
    return record_streamed_partial(recording->state, text, definite);
  };
  hooks.live_text = [slot = state->engine->live_text_callback](const std::string& text, bool definite) {
    if (auto callback = slot->copy()) (*callback)(text, definite);
  };
  if (services->switch_to_local_recognition) hooks.switch_to_local_recognition = services->switch_to_local_recognition;
  return hooks;
}

// The capture record's start section, with the pre-roll tail at its head; false when the
// dictation is no longer this start's.
bool begin_recording(const Start& start, DictationRoute route, const std::string& language) {
  auto& slot = *start.state->engine->recording;
  return if_current(start, [&] {
    std::lock_guard lock(slot.mutex);
    auto& st = slot.state;
    const uint32_t rate = st.sample_rate >= 16001 ? st.sample_rate : 16000;
    const auto keep = std::max<std::size_t>(800, static_cast<std::size_t>(0.18 * static_cast<double>(rate)));
    std::vector<float> pre(st.pre_roll.end() - static_cast<std::ptrdiff_t>(std::min(keep, st.pre_roll.size())),
                           st.pre_roll.end());
    st.pre_roll.clear();
    const bool batch = route == DictationRoute::openai_upload;
    st.fallback_cap = static_cast<uint64_t>(rate) * (batch ? 180 : 90);
    st.streaming = streams(route);
    st.stream_fed = false;
    st.batch_upload = batch;
    st.upload_hot_words.clear();  // ranked once the recording runs
    st.upload_language = language;
    st.take_samples.clear();
    st.fallback_samples.clear();
    if (!batch) st.take_samples = pre;
    if (st.streaming || batch) st.fallback_samples = std::move(pre);
    st.local_text.clear();
    st.live_text.clear();
    st.recognition_lost.clear();
    st.local_submitted_samples = st.local_applied_samples = st.voiced_samples = st.quiet_samples = 0;
    st.voice_seen = st.fallback_voice_seen = st.live_text_definite = st.local_decode_in_flight = false;
    st.started_at = st.last_mic_use_at = RecordingState::Clock::now();
    st.dictation = start.generation;
    st.session_open = false;
    st.recording = true;  // last: the audio callback never sees the previous route's lists
  });
}

// The upload's hot words, ranked after the recording began.
void set_upload_hot_words(const Start& start, const std::vector<std::string>& hot_words) {
  if_current(start, [&] {
    std::lock_guard lock(start.state->engine->recording->mutex);
    auto& st = start.state->engine->recording->state;
    if (st.dictation == start.generation && st.batch_upload) st.upload_hot_words = hot_words;
  });
}

void open_stream(const Start& start, DictationRoute route, const RecognitionSettings& settings,
                 std::vector<std::string> hot_words, std::vector<std::string> dialog) {
  auto& engine = *start.state->engine;
  const auto& opts = start.services->volc_options;
  volc::VolcStreamRequest request;
  request.via_cloud_proxy = route == DictationRoute::cloud_channel;
  request.endpoint_url = request.via_cloud_proxy ? volc::volc_cloud_endpoint(opts.hosts) : volc::volc_direct_endpoint(opts.hosts);
  request.credential =
      std::string(lexicon::trim_white_space(request.via_cloud_proxy ? settings.cloud_jwt : settings.volc_speech_key));
  request.hot_words = std::move(hot_words);
  request.dialog_texts = std::move(dialog);
  // The request frame goes first, then everything recorded so far (the speech from just
  // before the trigger and all since), then whatever the audio callback converts from then
  // on: the record is handed over in the step that opens the feed.
  request.take_lead_in = [recording = engine.recording, generation = start.generation] {
    std::vector<float> so_far;
    uint32_t rate = 0;
    {
      std::lock_guard lock(recording->mutex);
      auto& st = recording->state;
      if (st.dictation != generation || !st.recording || !st.streaming) return std::vector<int16_t>{};
      so_far = st.fallback_samples;
      rate = st.sample_rate;
      st.stream_fed = true;
    }
    return so_far.empty() ? std::vector<int16_t>{} : dsp::resample_to_pcm16(so_far, rate);
  };
  if (!start.services->tasks || !engine.volc) return;
  if_current(start, [&] {
    volc::start_volc_stream(start.services->tasks, engine.volc, std::move(request),
                            make_volc_hooks(start.state, start.services), opts);
    {
      std::lock_guard lock(engine.recording->mutex);
      engine.recording->state.session_open = true;
    }
    if (start.services->start_weak_network_watchdog) start.services->start_weak_network_watchdog();
  });
}

void run_start(Start& start) {
  auto& state = *start.state;
  const auto& services = *start.services;

  // The first version of the context; the context thread replaces it.
  SessionContext context{start.target.process_name, start.target.exe_name, start.target.window_title, "", "",
                         !start.target.nothing_in_front, start.target.window_class};
  LLMConfig prefs;
  std::vector<std::string> recent;
  std::string sandbox_tail;
  bool superseded = !if_current(start, [&] {
    std::shared_ptr<injector::InjectorState> live;
    auto inner = state.inner.lock();
    inner->sandbox_dictation = start.own_window;
    if (start.own_window) inner->sandbox_base_text = inner->sandbox_text;
    inner->context = context;
    inner->dictation_mode = DictationMode::dictate;
    if (inner->preferences.enable_live_inline_typing) live = new_live_typing(context);
    std::swap(inner->live_typing, live);
    for (std::size_t i = 0; i < inner->history.size() && i < 2; ++i) recent.push_back(inner->history[i].polished_text);
    if (start.own_window) sandbox_tail = sandbox_tail_of(inner->sandbox_text);
    prefs = inner->preferences;
  });  // `live`, now the previous record, is released after the state lock
  if (superseded) return;

  if (state.platform.focus) state.platform.focus->new_dictation();
  engine::reset_level_meter();
  refresh_recognition_settings(state);
  if (!if_current(start, [&] { stop_engine_task(*state.engine); })) return;

  // The recording starts first: everything after it (the pill's placement near the caret,
  // the mute, the credential read, the clipboard, which the application in front may hold
  // up) runs while the microphone already records, so nothing said after the trigger is
  // lost however long they take.
  // The monitor's report lags a sound server that has just restarted: ask once more before
  // telling the user there is no microphone.
  if (!state.platform.audio || (!state.platform.audio->has_default_capture_device() &&
                                !state.platform.audio->recheck_default_capture_device())) {
    fail_start(start, kNoMicrophoneMessage);
    return;
  }
  RecognitionSettings settings = state.engine->recognition_settings->copy();
  const DictationRoute route = choose_dictation_route(settings, state.engine->sense_voice_loaded->load());
  if (route == DictationRoute::none) {
    fail_start(start, kNoRouteMessage);
    return;
  }
  if (auto sender = state.engine->mic_wake_tx->copy()) sender->send();
  if (!begin_recording(start, route, prefs.speech_locale)) return;  // cancelled, superseded or finishing meanwhile
  if (services.tasks && state.platform.session_lock) {
    // Spawned once the dictation records, so the watch never finds it not yet under way.
    boost::asio::co_spawn(services.tasks,
                          screen_lock_watch(start.state, start.generation, services.finish_dictation, services.lock_look),
                          boost::asio::detached);
  }

  if (!if_current(start, [&] { show_dictation_phase(state, PhaseListening{"", DictationMode::dictate}); })) return;
  if (prefs.enable_auto_mute_during_dictation) {
    if (!if_current(start, [&] { state.auto_mute->auto_mute(); })) return;
  }
  if (services.prewarm_llm_connection) {
    std::string key = state.platform.credentials
                          ? read_credential(*state.platform.credentials, provider_credential_key(prefs.selected_provider))
                          : std::string();
    services.prewarm_llm_connection(prefs.base_url, key);
  }
  std::string clipboard = desktop_clipboard_text(state, services);
  StartInputs inputs = build_start_inputs(start.target, clipboard, sandbox_tail, recent);
  std::vector<std::string> hot_words = state.lexicon
                                           ? rank_hot_words(inputs.context_text, inputs.clipboard_snippet, *state.lexicon)
                                           : rank_hot_words(inputs.context_text, inputs.clipboard_snippet, {});

  switch (route) {
    case DictationRoute::openai_upload:
      set_upload_hot_words(start, hot_words);
      if (services.prewarm_openai_asr) {
        const bool local = is_local_endpoint(settings.openai_asr_base_url);
        services.prewarm_openai_asr(settings.openai_asr_base_url,
                                    local ? std::string() : std::string(lexicon::trim_white_space(settings.openai_asr_key)));
      }
      break;
    case DictationRoute::local:
      if_current(start, [&] {
        if (services.start_local_decoding) services.start_local_decoding();
      });
      break;
    case DictationRoute::cloud_channel:
    case DictationRoute::volc_streaming:
      open_stream(start, route, settings, hot_words, inputs.dialog_context);
      break;
    case DictationRoute::none:
      break;
  }

  state.context_read.replace({start.generation, !start.own_window, false});
  if (start.own_window) return;
  auto body = [state = start.state, generation = start.generation] { capture_session_context(state, generation); };
  bool spawned = false;
  if (services.spawn_context_thread) {
    spawned = services.spawn_context_thread(body);
  } else {
    try {
      std::thread(body).detach();
      spawned = true;
    } catch (const std::system_error&) {
    }
  }
  // Without the thread the dictation goes on with the context read at its start.
  if (!spawned) {
    spdlog::warn("start_dictation: the context thread could not be started");
    state.context_read.lock()->pending = false;
  }
}

}  // namespace

DictationRoute choose_dictation_route(const RecognitionSettings& settings, bool local_loaded) {
  auto blank = [](std::string_view text) { return lexicon::trim_white_space(text).empty(); };
  if (settings.use_cloud_channel && !blank(settings.cloud_jwt)) return DictationRoute::cloud_channel;
  if (settings.asr_provider == AsrProvider::volcSeedASR && !blank(settings.volc_speech_key)) {
    return DictationRoute::volc_streaming;
  }
  if (settings.asr_provider == AsrProvider::openAIWhisper &&
      (!blank(settings.openai_asr_key) || is_local_endpoint(settings.openai_asr_base_url))) {
    return DictationRoute::openai_upload;
  }
  if (local_loaded) return DictationRoute::local;
  return DictationRoute::none;
}

std::string sandbox_tail_of(std::string_view text) {
  std::u32string chars = lexicon::decode_utf8(text);
  if (chars.size() <= kSandboxTailChars) return std::string(text);
  return lexicon::encode_utf8(std::u32string_view(chars).substr(chars.size() - kSandboxTailChars));
}

StartInputs build_start_inputs(const ForegroundApp& target, std::string_view clipboard_text,
                               std::string_view sandbox_tail, const std::vector<std::string>& recent_texts) {
  StartInputs out;
  const std::string_view trimmed = lexicon::trim_white_space(clipboard_text);
  const std::size_t chars = lexicon::char_count(trimmed);
  if (chars >= 2 && chars <= 42 && trimmed.find('\n') == std::string_view::npos) out.clipboard_snippet = trimmed;

  out.context_text = target.process_name + " " + target.window_title + " " + out.clipboard_snippet + " " +
                     std::string(sandbox_tail);
  for (const auto& text : recent_texts) out.context_text += " " + text;

  auto take = [&](std::string_view text) {
    if (out.dialog_context.size() < 2 && !lexicon::trim_white_space(text).empty()) out.dialog_context.emplace_back(text);
  };
  take(sandbox_tail);
  for (const auto& text : recent_texts) take(text);
  return out;
}

namespace {

// A start's place among the starts asked for: a stop or cancel that comes before the start
// sets the recording flag covers it.
struct StartTicket {
  uint64_t number = 0;
  bool stopped = false;  // a keyboard start whose stop came before its thread began
};

StartTicket take_start_ticket(AppState& state, bool from_hook) {
  auto number = state.dictation_generation->lock();
  StartTicket ticket{++state.start_tickets, false};
  // The hook's start handed out for this call is on its way no more: it holds a ticket now.
  if (from_hook) {
    auto hook = hotkey::hotkey_hook_state().lock();
    if (hook->starts_on_their_way > 0) --hook->starts_on_their_way;
    if (state.hook_starts_stopped > 0) {
      --state.hook_starts_stopped;
      ticket.stopped = true;
    }
  }
  return ticket;
}

// Under the dictation-number lock.
bool ticket_stopped(const AppState& state, const StartTicket& ticket) {
  return ticket.stopped || ticket.number <= state.stopped_through;
}

void start_under_way(const std::shared_ptr<AppState>& state, bool sandbox, const StartTicket& ticket) {
  if (state->is_recording->load() || state->is_finishing->load()) {
    auto hook = hotkey::hotkey_hook_state().lock();
    // Read under the hook lock: whoever ends a dictation clears the recording flag or sets
    // the finishing flag before it releases the hook's mirror, so that release comes after
    // this. A dictation whose finish runs (the tail wait still records) is over for the hook.
    const bool recording = state->is_recording->load() && !state->is_finishing->load();
    hook->dictation_active = recording;
    if (!recording) {
      // The key's release then finishes nothing; the hook still sees that release itself.
      hook->started_by_hold = false;
      ++hook->press_generation;
    }
    hotkey::ring_grabs_bell(*hook);
    return;
  }
  Start start;
  start.state = state;
  start.services = state->dictation_services.copy();
  if (!start.services) start.services = std::make_shared<const DictationServices>();
  start.sandbox = sandbox;
  start.target = desktop_foreground(*state, *start.services);
  // Only the program's own window that is in front: a hidden one (started minimised, the
  // window manager still naming it active) takes nothing, and the text goes to the clipboard.
  start.own_window = sandbox || (!start.target.nothing_in_front &&
                                 lexicon::unicode_lower(start.target.exe_name).find("vocalith") != std::string::npos);

  {
    // Test and set in one step, so a keyboard start and a sandbox start at the same moment
    // cannot both go on; under the number lock, so a finish that finds the flag set also
    // finds this dictation's number.
    auto number = state->dictation_generation->lock();
    if (ticket_stopped(*state, ticket)) {
      spdlog::info("start_dictation: stopped before it began (the trigger let go, Esc, or a stop); nothing starts");
      return;
    }
    bool expected = false;
    if (!state->is_recording->compare_exchange_strong(expected, true)) return;
    start.generation = ++*number;
  }
  {
    auto hook = hotkey::hotkey_hook_state().lock();
    // Unless it ended already: its end released the mirror before this.
    if (state->is_recording->load() && !state->is_finishing->load()) hook->dictation_active = true;
    hotkey::ring_grabs_bell(*hook);
  }

  try {
    run_start(start);
  } catch (const std::exception& e) {
    // Never leave the recording flag set with nobody to clear it: the dictation is dropped.
    spdlog::error("start_dictation: {}", e.what());
    cancel_active_dictation(state);
  }
}

}  // namespace

void start_dictation(const std::shared_ptr<AppState>& state, bool sandbox) {
  start_under_way(state, sandbox, take_start_ticket(*state, !sandbox));
}

std::function<void()> hand_out_sandbox_start(const std::shared_ptr<AppState>& state) {
  const StartTicket ticket = take_start_ticket(*state, false);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  return [state, ticket, ran] {
    if (!ran->exchange(true)) start_under_way(state, true, ticket);
  };
}

}  // namespace vl::state
