// The settings commands: the preferences (whole record or one field), shortcut capture, the
// sandbox text, the sound settings, hiding the offered update. Each reads its argument,
// changes the state and answers null; the page learns the outcome from "state-changed".
#include <spdlog/spdlog.h>

#include <vector>

#include "commands/args.hpp"
#include "commands/command_groups.hpp"
#include "commands/preference_change.hpp"
#include "commands/refusal_banner.hpp"
#include "commands/shortcut_capture.hpp"
#include "core/state/app_state.hpp"
#include "core/state/recognition_settings.hpp"
#include "core/state/snapshot.hpp"

namespace vl::commands {
namespace {

// Reads the one argument `key` of `cmd` with `convert`, then applies `assign(prefs, value)`
// through the preference-change sequence.
template <class T, class Assign>
Answer one_field_change(const CommandContext& ctx, const Json& args, std::string_view cmd, std::string_view key,
                        const ArgConverter<T>& convert, Assign assign) {
  // The assignment below moves out of this local by reference. That works because
  // apply_preference_change runs it exactly once and before returning; a sequence that ran it
  // twice or later would store an emptied value.
  auto value = read_arg_with<T>(cmd, args, key, convert);
  if (!value) return std::unexpected(value.error());
  auto state = require_state(ctx, cmd);
  if (!state) return std::unexpected(state.error());
  (void)apply_preference_change(*state, ctx.hooks,
                                [&](state::LLMConfig& prefs) { assign(prefs, std::move(*value)); });
  // Null even when config.json could not be saved: the sequence has already told the user, so the
  // command itself does not refuse.
  return answer_null();
}

// Replaces the whole record in one assignment, so several edited fields share one pass through the
// sequence. Which outside effects run is decided there by comparing the old and new values, not by
// which members the page sent.
Answer update_preferences(const CommandContext& ctx, const Json& args) {
  // Stored as received: a record without some members takes the reader's defaults for them.
  return one_field_change<state::LLMConfig>(ctx, args, "update_preferences", "config", state::read_preferences,
                                            [](state::LLMConfig& prefs, state::LLMConfig value) { prefs = std::move(value); });
}

// Assigns trigger_key alone and leaves custom_hotkey as stored, so picking a preset does not erase
// a combination recorded earlier.
Answer set_trigger_key(const CommandContext& ctx, const Json& args) {
  return one_field_change<TriggerKey>(ctx, args, "set_trigger_key", "key", read_enum<TriggerKey>,
                                      [](state::LLMConfig& prefs, TriggerKey key) { prefs.trigger_key = key; });
}

Answer set_trigger_behavior(const CommandContext& ctx, const Json& args) {
  return one_field_change<TriggerBehavior>(
      ctx, args, "set_trigger_behavior", "behavior", read_enum<TriggerBehavior>,
      [](state::LLMConfig& prefs, TriggerBehavior behavior) { prefs.trigger_behavior = behavior; });
}

// Touches none of the four fields that apply_preference_change compares, so like the trigger
// setters above it saves and refreshes the settings but by itself causes no recogniser reload and
// no pre-warm.
Answer set_formatting_style(const CommandContext& ctx, const Json& args) {
  return one_field_change<FormattingStyle>(
      ctx, args, "set_formatting_style", "style", read_enum<FormattingStyle>,
      [](state::LLMConfig& prefs, FormattingStyle style) { prefs.formatting_style = style; });
}

// Sets the flag to true and has no way back to false; a repeated call leaves the same record but
// still saves and emits again.
Answer complete_onboarding(const CommandContext& ctx, const Json&) {
  auto state = require_state(ctx, "complete_onboarding");
  if (!state) return std::unexpected(state.error());
  (void)apply_preference_change(*state, ctx.hooks, [](state::LLMConfig& prefs) { prefs.onboarding_completed = true; });
  return answer_null();
}

// Stays outside the preference sequence: the text is kept in the state and config.json is not
// written, so this command has to emit the event itself. A refused text returns before the state
// is touched, which leaves the former one in place.
Answer set_sandbox_text(const CommandContext& ctx, const Json& args) {
  auto text = read_long_text("set_sandbox_text", args, "text", kMaxSandboxTextBytes);
  if (!text) return std::unexpected(text.error());
  auto state = require_state(ctx, "set_sandbox_text");
  if (!state) return std::unexpected(state.error());
  (*state)->inner.lock()->sandbox_text = std::move(*text);
  // The lock above was a temporary that ended with its own statement, so the event goes out
  // without it.
  state::emit_state_changed(**state);
  return answer_null();
}

// Answers as soon as the capture is armed. The chosen shortcut arrives later through the hook's
// callback, which owns copies of the state pointer and the hooks and so does not depend on this
// call's context.
Answer start_shortcut_capture_command(const CommandContext& ctx, const Json&) {
  auto state = require_state(ctx, "start_shortcut_capture");
  if (!state) return std::unexpected(state.error());
  start_shortcut_capture(*state, ctx.hooks);
  return answer_null();
}

// Drops the waiting callback and clears the recording flag. With no capture under way it resets
// the same fields and emits once more, so a repeated cancel ends in the same state.
Answer cancel_shortcut_capture_command(const CommandContext& ctx, const Json&) {
  auto state = require_state(ctx, "cancel_shortcut_capture");
  if (!state) return std::unexpected(state.error());
  cancel_shortcut_capture(*state);
  return answer_null();
}

// A failure to start the settings program is ignored: the state is not read, nothing is
// emitted, the answer is null.
Answer open_windows_mic_settings(const CommandContext& ctx, const Json&) {
  if (!ctx.hooks.open_sound_settings()) spdlog::info("open_windows_mic_settings: no sound settings program found");
  return answer_null();
}

// Hides the offer by recording its version as skipped; available_update itself stays set. Only one
// skipped version is held, so dismissing a later offer overwrites the earlier one. With nothing on
// offer nothing is recorded, but the event is still sent.
Answer dismiss_update_banner(const CommandContext& ctx, const Json&) {
  auto state = require_state(ctx, "dismiss_update_banner");
  if (!state) return std::unexpected(state.error());
  {
    // The braces end this lock before the event below, since emitting must not happen under the
    // state lock.
    auto inner = (*state)->inner.lock();
    if (inner->available_update) inner->skipped_update_version = inner->available_update->version;
  }
  state::emit_state_changed(**state);
  return answer_null();
}

}  // namespace

// The table is built on the first call and lives as long as the program, which keeps the returned
// span valid. A new entry whose text has a bound needs both the refusal_in_banner wrapper and its
// long_text_message, as set_sandbox_text has.
std::span<const CommandEntry> preference_commands() {
  static const std::vector<CommandEntry> commands{
      {"update_preferences", CommandKind::sync, update_preferences, {}},
      {"set_trigger_key", CommandKind::sync, set_trigger_key, {}},
      {"set_trigger_behavior", CommandKind::sync, set_trigger_behavior, {}},
      {"set_formatting_style", CommandKind::sync, set_formatting_style, {}},
      {"complete_onboarding", CommandKind::sync, complete_onboarding, {}},
      refusal_in_banner({"set_sandbox_text", CommandKind::sync, set_sandbox_text, {},
                         long_text_message("text", kMaxSandboxTextBytes)}),
      {"start_shortcut_capture", CommandKind::sync, start_shortcut_capture_command, {}},
      {"cancel_shortcut_capture", CommandKind::sync, cancel_shortcut_capture_command, {}},
      {"open_windows_mic_settings", CommandKind::sync, open_windows_mic_settings, {}},
      {"dismiss_update_banner", CommandKind::sync, dismiss_update_banner, {}},
  };
  return commands;
}

}  // namespace vl::commands
