#include "commands/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace vl::commands {
namespace asio = boost::asio;

std::expected<std::shared_ptr<state::AppState>, std::string> require_state(const CommandContext& ctx,
                                                                           std::string_view cmd) {
  if (ctx.state) return ctx.state;
  return std::unexpected(fmt::format("command {} needs the field `state`, which the shell does not hold", cmd));
}

namespace {

void answer(shell::Responder& responder, Answer result) {
  if (result) {
    responder.resolve(std::move(*result));
  } else {
    responder.reject(std::move(result.error()));
  }
}

asio::awaitable<void> run_async(const CommandEntry* entry, CommandContext ctx, shell::Invocation inv) {
  Answer result;
  try {
    result = co_await entry->async(ctx, std::move(inv.args));
  } catch (const std::exception& e) {
    // A body that throws is a bug; the page still gets its one answer.
    spdlog::error("command {} failed: {}", entry->name, e.what());
    result = std::unexpected(std::string(e.what()));
  }
  answer(inv.responder, std::move(result));
}

}  // namespace

bool dispatch_command(std::span<const CommandEntry> table, const CommandContext& ctx, shell::Invocation&& inv) {
  const CommandEntry* entry = nullptr;
  for (const auto& e : table) {
    if (e.name == inv.cmd) {
      entry = &e;
      break;
    }
  }
  if (!entry) return false;
  if (entry->kind == CommandKind::sync) {
    shell::Invocation call = std::move(inv);
    Answer result;
    try {
      result = entry->sync(ctx, call.args);
    } catch (const std::exception& e) {
      spdlog::error("command {} failed: {}", entry->name, e.what());
      result = std::unexpected(std::string(e.what()));
    }
    answer(call.responder, std::move(result));
    return true;
  }
  asio::co_spawn(ctx.runtime, run_async(entry, ctx, std::move(inv)), asio::detached);
  return true;
}

shell::InvokeHandler make_invoke_handler(CommandContext ctx) {
  return [ctx = std::move(ctx)](shell::Invocation&& inv) { return dispatch_command(command_table(), ctx, std::move(inv)); };
}

}  // namespace vl::commands
