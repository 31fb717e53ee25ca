// The dictation commands of the page: a dictation into the in-app sandbox, and cancelling the
// one that records (a finish already under way completes). Both answer null at once; what
// happens shows in the dictation phase.
#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

#include <system_error>
#include <thread>

#include "commands/command_groups.hpp"
#include "core/state/dictation.hpp"
#include "platform/thread_name.hpp"

namespace vl::commands {

namespace {

Answer start_sandbox_dictation(const CommandContext& ctx, const Json&) {
  auto state = require_state(ctx, "start_sandbox_dictation");
  if (!state) return std::unexpected(state.error());
  // On its way from here: a stop or cancel that the page sends before the start has run
  // still ends it, however long the start waits for its thread.
  auto start = state::hand_out_sandbox_start(*state);
  // Off the event loop: the start reads the clipboard, and when this program owns it the
  // answer must come from this very thread (a copy made in its own page), as must the
  // window's. It also waits on the X server and the sound server. On a thread of its own,
  // as the trigger key's starts: on the blocking pool it would wait behind transfers and
  // model tests while the user already speaks.
  try {
    std::thread([start] {
      platform::set_current_thread_name("vocalith-start");
      start();
    }).detach();
  } catch (const std::system_error& e) {
    spdlog::warn("start_sandbox_dictation: no thread of its own ({}); the start waits for the blocking pool", e.what());
    boost::asio::post(ctx.blocking ? ctx.blocking : boost::asio::any_io_executor(boost::asio::system_executor()), start);
  }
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
