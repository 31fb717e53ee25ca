// The dictation commands of the page: a dictation into the in-app sandbox, and cancelling the
// one that records (a finish already under way completes). Both answer null at once; what
// happens shows in the dictation phase.
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

#include "commands/command_groups.hpp"
#include "core/state/dictation.hpp"

namespace vl::commands {

namespace {

Answer start_sandbox_dictation(const CommandContext& ctx, const Json&) {
  auto state = require_state(ctx, "start_sandbox_dictation");
  if (!state) return std::unexpected(state.error());
  // Off the event loop: the start reads the clipboard, and when this program owns it the
  // answer must come from this very thread (a copy made in its own page), as must the
  // window's. It also waits on the X server and the sound server.
  boost::asio::post(ctx.blocking ? ctx.blocking : boost::asio::any_io_executor(boost::asio::system_executor()),
                    [state = *state] { state::start_dictation(state, true); });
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
