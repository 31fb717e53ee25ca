// The dictation commands of the page: a dictation into the in-app sandbox, and cancelling the
// one that records. Both answer null at once; what happens shows in the dictation phase.
#include "commands/command_groups.hpp"
#include "core/state/dictation.hpp"

namespace vl::commands {

namespace {

Answer start_sandbox_dictation(const CommandContext& ctx, const Json&) {
  auto state = require_state(ctx, "start_sandbox_dictation");
  if (!state) return std::unexpected(state.error());
  state::start_dictation(*state, true);
  return answer_null();
}

Answer cancel_dictation(const CommandContext& ctx, const Json&) {
  auto state = require_state(ctx, "cancel_dictation");
  if (!state) return std::unexpected(state.error());
  state::cancel_active_dictation(*state);
  return answer_null();
}

const CommandEntry kDictationCommands[] = {
    {"start_sandbox_dictation", CommandKind::sync, start_sandbox_dictation, {}},
    {"cancel_dictation", CommandKind::sync, cancel_dictation, {}},
};

}  // namespace

std::span<const CommandEntry> dictation_commands() { return kDictationCommands; }

}  // namespace vl::commands
