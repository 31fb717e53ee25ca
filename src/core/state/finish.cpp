#include "core/state/finish.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/lexicon/relevance.hpp"
#include "core/polish/local_rules.hpp"
#include "common/providers.hpp"
#include "common/text.hpp"
#include "core/state/app_state.hpp"
#include "core/state/auto_learn.hpp"
#include "core/state/blocking_job.hpp"
#include "core/state/credentials.hpp"
#include "core/state/delivery.hpp"
#include "core/state/dictation.hpp"
#include "core/state/dictation_record.hpp"
#include "core/state/file_saves.hpp"
#include "core/state/recognition_settings.hpp"
#include "core/state/rewrite_learning.hpp"
#include "core/state/snapshot.hpp"

namespace vl::state {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kRecentRecords = 3;
constexpr std::string_view kCutAtCapBanner = "⚠️ 本次录音超出单次上传时长上限，结尾部分未被识别，请分段口述";
// Only what was recognised before the cloud broke off is delivered: the banner says the rest
// is lost, so the delivery is never taken for the whole dictation.
constexpr std::string_view kCutShortBanner =
    "⚠️ 云端语音识别中途中断（{}），只送出了中断前识别出的文字，之后说的话未被识别";
constexpr std::string_view kRewriteFailedText = "改写未完成：大模型请求失败，选中文字保持原样";

// The finishing flag goes down on every way out of a run, exceptions included, so one
// failure can never block every later dictation.
struct FinishingFlag {
  std::atomic<bool>& flag;
  ~FinishingFlag() { flag.store(false); }
};

struct Run {
  std::shared_ptr<AppState> state;
  FinishEnv& env;
  uint64_t dictation = 0;  // the number of the dictation this run finishes

  void phase(DictationPhase p) const {
    if (env.desktop.set_phase)
      env.desktop.set_phase(*state, std::move(p));
    else
      store_phase(*state, std::move(p));
  }
  void hide_after(std::chrono::milliseconds delay) const {
    if (env.desktop.schedule_hide) env.desktop.schedule_hide(state, delay);
  }
};

// The dictation ends without a record: the live-typing handle and the record kept for a
// quit go.
void end_without_record(AppState& state) {
  auto inner = state.inner.lock();
  inner->live_typing.reset();
  inner->unfinished_record.reset();
}

asio::awaitable<PolishOutcome> polish_on_pool(asio::any_io_executor pool, PolishInputs inputs, PolishRequestFn request,
                                              polish::FragmentObserver sink) {
  const auto job = [inputs = std::move(inputs), request = std::move(request), sink = std::move(sink)] {
    return polish_dictation(inputs, request, sink);
  };
  return run_blocking(pool, job);
}

// Whether a dictation records. Every start asked for before this stop and not recording yet
// (a hold let go before its start thread ran, two quick starts from the page, one looking at
// the foreground) is told not to begin: the stop is meant for it as much as for the one
// that records. Under the dictation-number lock, where a start checks its ticket and sets
// the recording flag.
bool recording_or_stop_start(AppState& state) {
  auto number = state.dictation_generation->lock();
  stop_starts_on_their_way(state);
  return state.is_recording->load();
}

// The missing-key banner's name of a provider.
std::string_view provider_label(LLMProvider provider) { return polish::provider_info(provider).label; }

// Gives the context read of this dictation, when it has not come back yet, until `limit`
// to do so, then closes it: a selection read later no longer turns the words into a rewrite.
asio::awaitable<void> close_context_read(AppState& state, std::chrono::milliseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  // The read rings as soon as it has stored its context: the finish goes on then, not at
  // the next look of a poll.
  auto bell = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(executor, 1);
  bool pending = false;
  {
    auto read = state.context_read.lock();
    pending = read->pending;
    if (pending) read->wake = [bell] { bell->try_send(boost::system::error_code{}); };
  }
  if (pending) {
    asio::steady_timer timer(executor, limit);
    co_await (bell->async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  auto read = state.context_read.lock();
  read->wake = nullptr;
  if (read->pending) spdlog::warn("finish: the focused window's context did not come back in time; going on without it");
  read->closed = true;
}

asio::awaitable<void> run_finish(Run run) {
  AppState& state = *run.state;
  FinishEnv& env = run.env;
  release_hook_dictation();

  // Capture goes on during the wait, so the last syllable reaches the recording.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(env.tail_wait);
  co_await timer.async_wait(asio::use_awaitable);
  // A cancel or a failure during the wait has already ended the dictation. From here on the
  // dictation is no longer recording: a cancel leaves this run to deliver.
  if (!state.is_recording->exchange(false)) co_return;
  // Jobs of the finish that nothing waits for run here; the pool's owner joins them.
  const asio::any_io_executor pool = env.blocking;
  if (state.auto_mute) {
    // The sound server's answer takes a connection of its own and nothing below uses it: the
    // unmute goes out on the blocking pool beside the rest of the finish, instead of the
    // text waiting for it. Its lock keeps it in order with the next start's mute.
    asio::post(pool, [mute = state.auto_mute] { mute->restore_output_mute(); });
  }

  bool remote_route = false, batch = false, own_recording = false;
  {
    std::lock_guard lock(state.engine->recording->mutex);
    // A start stopped before it began recording leaves the record of an earlier dictation,
    // whose texts are not this one's.
    own_recording = state.engine->recording->state.dictation == run.dictation;
    remote_route = state.engine->recording->state.streaming || state.engine->recording->state.batch_upload;
    batch = own_recording && state.engine->recording->state.batch_upload;
  }
  if (batch) run.phase(PhasePolishing{std::string(kUploadPhaseText)});

  FinalTranscript recognised;
  if (own_recording) recognised = co_await finalize_transcript(state.engine, env.transcript);
  if (recognised.cut_at_cap) set_status_banner_text(state, kCutAtCapBanner);
  const std::string& transcript = recognised.text;

  if (polish::trim(transcript).empty()) {
    bool error_showing = false;
    {
      auto inner = state.inner.lock();
      if (inner->sandbox_dictation) inner->sandbox_text = inner->sandbox_base_text;
      inner->live_typing.reset();
      error_showing = std::holds_alternative<PhaseError>(inner->phase);
    }
    if (!error_showing) run.phase(PhaseIdle{});
    co_return;
  }

  co_await close_context_read(state, env.context_wait);

  // Everything the rest of the run needs, so no lock is held across the slow steps.
  std::vector<std::string> recent_texts;
  LLMConfig prefs;
  SessionContext context;
  bool own_window = false, rewrite = false;
  std::string sandbox_base;
  std::shared_ptr<injector::InjectorState> injector;
  {
    auto inner = state.inner.lock();
    const std::size_t n = std::min(inner->history.size(), kRecentRecords);
    for (std::size_t i = n; i-- > 0;) recent_texts.push_back(inner->history[i].polished_text);
    prefs = inner->preferences;
    context = inner->context;
    own_window = inner->sandbox_dictation;
    rewrite = inner->dictation_mode == DictationMode::rewriteSelection;
    sandbox_base = inner->sandbox_base_text;
    injector = inner->live_typing;
  }
  // The delivery will paste: the clipboard is taken while the text is being made, because
  // copying what the user had there can take a round trip per format to its application.
  if (!own_window && (!prefs.enable_live_inline_typing || rewrite) && env.desktop.prepare_paste) {
    asio::post(pool, [prepare = env.desktop.prepare_paste, context] { prepare(context); });
  }
  const std::vector<lexicon::LexiconEntry> lexicon_copy = state.lexicon->entries();
  const polish::TextRuleSwitches switches{.strip_trailing_period = prefs.strip_trailing_period_in_chat_apps,
                                          .pangu_spacing = prefs.enable_pangu_spacing};
  const std::string display_text = polish::apply_local_text_rules(transcript, lexicon_copy, context, switches, true);
  if (own_window && prefs.enable_live_inline_typing && !rewrite) {
    state.inner.lock()->sandbox_text = sandbox_base + display_text;
    emit_state_changed(state);
  }
  std::vector<lexicon::LexiconEntry> selection =
      lexicon::select_relevant_entries(*state.lexicon, transcript, context.window_title);
  // The record is kept from here on, so a quit before the finish ends still leaves the
  // dictation in the history: the locally corrected words until the final text is in. A
  // rewrite's words are an instruction, not the user's text: its record waits for the answer.
  RecordInputs record_inputs{.transcript = transcript,
                             .final_text = display_text,
                             .duration_seconds = recognised.duration_seconds,
                             .context = &context,
                             .own_window = own_window,
                             .rewrite = rewrite,
                             .selection = &selection};
  {
    DictationRecord known = build_dictation_record(record_inputs);
    record_inputs.id = known.id;
    if (!rewrite) keep_unfinished_record(state, std::move(known));
  }

  LLMConfig polish_config = prefs;
  std::string api_key;
  if (cloud_channel_active(state)) {
    polish_config.selected_provider = LLMProvider::deepseek;
    polish_config.base_url = env.cloud_root + "/api/llm/v1";
    polish_config.model_name = "deepseek-flash";
    if (state.platform.credentials) api_key = read_credential(*state.platform.credentials, kCloudJwtKey);
  } else if (state.platform.credentials) {
    api_key = read_credential(*state.platform.credentials, provider_credential_key(polish_config.selected_provider));
  }
  if (polish::trim(api_key).empty() && !is_local_endpoint(polish_config.base_url) &&
      polish_config.formatting_style != FormattingStyle::verbatimLocal) {
    set_status_banner(state, fmt::format("⚠️ 当前生效的「{}」尚未填入 API Key，本次仅执行本地词库纠偏",
                                         provider_label(polish_config.selected_provider)));
  }
  // Last, so that it is the banner left standing: the lost speech matters more than the key.
  if (!recognised.cut_short.empty()) {
    set_status_banner(state, fmt::format(fmt::runtime(kCutShortBanner), recognised.cut_short));
  }
  run.phase(PhasePolishing{display_text});

  bool target_ready = false;
  if (!own_window && prefs.enable_live_inline_typing && !rewrite && injector && env.desktop.prepare_injection_target) {
    auto prepare = env.desktop.prepare_injection_target;
    const auto job = [prepare, injector] { return prepare(*injector); };
    target_ready = co_await run_blocking(env.blocking, job);
  }
  auto live_typed = std::make_shared<std::atomic<bool>>(false);
  polish::FragmentObserver sink;
  if (env.desktop.make_live_typing_sink) {
    sink = env.desktop.make_live_typing_sink(LiveTypingSink{.sandbox_base = sandbox_base,
                                                            .state = run.state,
                                                            .live_typed = live_typed,
                                                            .injector = injector,
                                                            .own_window = own_window,
                                                            .live_inline = prefs.enable_live_inline_typing,
                                                            .has_target = target_ready});
  }

  PolishInputs inputs{.transcript = transcript,
                      .selection = selection,
                      .context = context,
                      .rewrite = rewrite,
                      .config = polish_config,
                      .api_key = api_key,
                      .recent_texts = std::move(recent_texts),
                      .local_loaded = state.engine->sense_voice_loaded->load(),
                      .remote_route = remote_route};
  const PolishOutcome outcome = co_await polish_on_pool(env.blocking, std::move(inputs), env.polish_request, sink);
  const std::string& final_text = outcome.final_text;
  if (final_text.empty()) {
    end_without_record(state);
    run.phase(PhaseIdle{});
    co_return;
  }
  if (rewrite && outcome.request_failed) {
    // Pasting the spoken instruction would destroy the user's selection.
    end_without_record(state);
    run.phase(PhaseError{std::string(kRewriteFailedText)});
    run.hide_after(kErrorHide);
    co_return;
  }

  const DeliveryInputs delivery_inputs{.final_text = final_text,
                                       .context = context,
                                       .sandbox_base = sandbox_base,
                                       .injector = injector,
                                       .own_window = own_window,
                                       .rewrite = rewrite,
                                       .live_inline = prefs.enable_live_inline_typing,
                                       .live_typed = live_typed->load()};
  record_inputs.final_text = final_text;
  record_inputs.latency_ms = outcome.latency_ms;
  keep_unfinished_record(state, build_dictation_record(record_inputs));
  const injector::Delivery delivery = co_await deliver_dictation(state, env.desktop, env.blocking, delivery_inputs);
  const bool delivered = delivery == injector::Delivery::delivered;

  count_term_hits(*state.lexicon, selection, final_text);
  if (rewrite && polish_config.enable_auto_learn) {
    if (auto pair = learn_from_rewrite(*state.lexicon, context.selected_text, final_text))
      announce_saved_change(state, !pair->stored || pair->saved,
                            pair->stored ? fmt::format("✨ 语音纠偏已永久记入词库：「{}」➔「{}」", pair->wrong, pair->right)
                                         : lexicon::learned_but_lexicon_full_text(*pair));
  }
  const std::size_t history_count = append_dictation_record(state, build_dictation_record(record_inputs));
  if (delivered) {
    run.phase(PhaseCompleted{final_text, outcome.latency_ms});
    run.hide_after(kCompletedHide);
    if (polish_config.enable_auto_learn) {
      AutoLearnInputs learn{.target_exe = context.exe_name,
                            .delivered_text = final_text,
                            .history_count = history_count,
                            .sandbox = own_window};
      auto task = auto_learn_corrections_task(run.state, std::move(learn), env.desktop, env.blocking,
                                              env.learn_first_delay, env.learn_second_delay);
      asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
    }
  } else {
    // Only what the clipboard really holds: the rest when the target has the start.
    const bool rest = delivery == injector::Delivery::rest_on_clipboard;
    run.phase(PhaseSavedToClipboard{std::string(rest ? kRestOnClipboardPhaseText : kClipboardPhaseText)});
    run.hide_after(kClipboardHide);
  }
}

}  // namespace

void store_phase(AppState& state, DictationPhase phase) {
  state.inner.lock()->phase = std::move(phase);
  emit_state_changed(state);
}

asio::awaitable<void> finish_dictation(std::shared_ptr<AppState> state, FinishEnv env) {
  if (!env.blocking) {
    // Its jobs would run where nobody joins them, and could outlive what they write to.
    spdlog::error("finish_dictation: no blocking pool given; the dictation is left as it is");
    co_return;
  }
  if (!recording_or_stop_start(*state)) co_return;
  uint64_t dictation = 0;
  {
    // From here a start of this dictation still on its way stops acting, even once this
    // run has ended. The flag goes up with the number under the number's lock: whoever reads
    // both under it (the screen lock's watch) never sees a finish without its dictation.
    auto number = state->dictation_generation->lock();
    if (state->is_finishing->exchange(true)) co_return;
    dictation = *number;
    state->finish_generation.store(dictation);
  }
  FinishingFlag finishing{*state->is_finishing};
  const Run run{state, env, dictation};
  std::exception_ptr failure;
  try {
    co_await run_finish(run);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      spdlog::error("finish_dictation: {}", e.what());
    } catch (...) {
      spdlog::error("finish_dictation: unknown failure");
    }
    end_without_record(*state);
    run.phase(PhaseIdle{});
  }
}

}  // namespace vl::state
