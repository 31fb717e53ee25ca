#include "core/state/live_typing.hpp"

#include "core/polish/local_rules.hpp"
#include "common/text.hpp"
#include "core/state/final_transcript.hpp"
#include "core/state/snapshot.hpp"
#include "system/hotkey/hook_state.hpp"
#include "system/hotkey/win_hook.hpp"
#include "system/injector/level_meter.hpp"
#include "system/injector/live_typing.hpp"

namespace vl::state {

namespace {

// Longest wait of a polish fragment for a held grab to let the keyboard go.
constexpr std::chrono::milliseconds kKeyboardWait{10000};

}  // namespace

void apply_live_transcript(const std::shared_ptr<AppState>& state, std::string_view partial, bool /*definite*/) {
  if (!state->is_recording->load()) return;
  // Never typed or shown: the finish drops such a transcript and says why.
  if (partial.size() > kMaxTranscriptBytes) return;
  LLMConfig prefs;
  SessionContext context;
  bool rewrite = false;
  bool own_window = false;
  std::string sandbox_base;
  injector::InjectorPtr injector;
  {
    auto inner = state->inner.lock();
    prefs = inner->preferences;
    context = inner->context;
    rewrite = inner->dictation_mode == DictationMode::rewriteSelection;
    own_window = inner->sandbox_dictation;
    sandbox_base = inner->sandbox_base_text;
    injector = inner->live_typing;
  }
  bool streaming = false;
  if (state->engine && state->engine->recording) {
    std::lock_guard lock(state->engine->recording->mutex);
    streaming = state->engine->recording->state.streaming;
  }
  const auto entries = state->lexicon ? state->lexicon->entries() : std::vector<lexicon::LexiconEntry>{};
  const auto local = polish::apply_local_text_rules(
      partial, entries, context,
      {prefs.strip_trailing_period_in_chat_apps, prefs.enable_pangu_spacing}, false);

  std::uint64_t visible = 0;
  for (char32_t c : polish::to_code_points(local)) visible += !polish::is_white_space(c);
  injector::level_meter().lock()->recognized_count = visible;

  if (rewrite || !prefs.enable_live_inline_typing) return;
  if (own_window) {
    state->inner.lock()->sandbox_text = sandbox_base + local;
    emit_state_changed(*state);
    return;
  }
  if (!injector || local.empty()) return;
  // While the trigger combination is held the server hands every key to the hook: typed
  // now, the words would be lost. The next partial, or the finish, types them.
  if (hotkey::keyboard_held_by_trigger(*hotkey::hotkey_hook_state().lock())) return;
  // A locker holds the keyboard: the words would go into its password box. The first partial
  // after the unlock, or the finish, brings them.
  if (platform::screen_locked(state->platform)) return;
  auto desktop = injector::desktop_from(state->platform);
  injector::type_live_partial(desktop, *injector, local, streaming);
}

void inject_stream_delta(const LiveTypingSink& sink, std::string_view delta, bool first) {
  if (sink.own_window && sink.live_inline) {
    if (!sink.state) return;
    {
      auto inner = sink.state->inner.lock();
      inner->sandbox_text = first ? sink.sandbox_base + std::string(delta) : inner->sandbox_text + std::string(delta);
    }
    emit_state_changed(*sink.state);
    sink.live_typed->store(true);
    return;
  }
  if (!sink.has_target || !sink.injector || !sink.state) return;
  if (!delta.empty()) {
    // Typed while a grab holds the keyboard, the fragment would reach the hook, not the target.
    if (!hotkey::wait_until_keyboard_free(hotkey::hotkey_hook_state(), kKeyboardWait)) return;
    // Nor into a locker's password box: the final delivery brings what is missing.
    if (platform::screen_locked(sink.state->platform)) return;
    auto desktop = injector::desktop_from(sink.state->platform);
    injector::type_polish_delta(desktop, *sink.injector, delta);
  }
  sink.live_typed->store(true);
}

}  // namespace vl::state
