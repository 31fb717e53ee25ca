/*
 * Turns an invocation from the shell into one call of a command body and passes its value or error
 * text to the responder. Synchronous bodies run inside dispatch_command, asynchronous ones in a
 * task that owns the invocation; on both paths a thrown std::exception becomes an error answer.
 * The message screen uses the same table but judges by name and size alone.
 */
#include "commands/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "commands/args.hpp"
#include "core/state/recognition_settings.hpp"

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

// Takes the context and invocation by value because dispatch_command returns without waiting.
// `entry` is a bare pointer, so the table must outlive the task.
asio::awaitable<void> run_async(const CommandEntry* entry, CommandContext ctx, shell::Invocation inv) {
  Answer result;
  try {
    // Only the arguments are moved out; the responder stays in `inv` for the answer below.
    result = co_await entry->async(ctx, std::move(inv.args));
  } catch (const std::exception& e) {
    // A body that throws is a bug; the page still gets its one answer.
    spdlog::error("command {} failed: {}", entry->name, e.what());
    result = std::unexpected(std::string(e.what()));
  }
  answer(inv.responder, std::move(result));
}

// Compares exactly, case included, and returns the first match.
const CommandEntry* find_entry(std::span<const CommandEntry> table, std::string_view name) {
  for (const auto& e : table)
    if (e.name == name) return &e;
  return nullptr;
}

}  // namespace

bool dispatch_command(std::span<const CommandEntry> table, const CommandContext& ctx, shell::Invocation&& inv) {
  const CommandEntry* entry = find_entry(table, inv.cmd);
  // Returns before anything is moved, so the caller can still answer `inv` itself.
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

std::optional<std::string> screen_message(std::span<const CommandEntry> table, const CommandContext& ctx,
                                          std::string_view cmd, std::size_t bytes) {
  const CommandEntry* entry = find_entry(table, cmd);
  const MessageBound bound = entry ? entry->bound : MessageBound{};
  // The bound itself is allowed: for a text bound of 1000 bytes it is 6 * 1000 + 1048576 =
  // 1054576, and 1054577 bytes are refused.
  if (bytes <= bound.message_bytes) return std::nullopt;
  std::string refusal = bound.text_key.empty() ? shell::too_long_message_text(bytes, bound.message_bytes)
                                               : too_long_unread_text(bound.text_key, bound.text_bytes);
  if (ctx.state) state::set_status_banner(*ctx.state, refusal);
  return refusal;
}

shell::MessageBounds message_bounds() {
  // `otherwise` equals the default MessageBound that screen_message gives an unknown name, so both
  // judge such a message alike.
  shell::MessageBounds bounds{.otherwise = kMaxMessageBytes};
  for (const auto& entry : command_table()) bounds.by_command.emplace(entry.name, entry.bound.message_bytes);
  return bounds;
}

// The screen keeps its own copy of the context, and with it a share of the state.
shell::MessageScreen make_message_screen(CommandContext ctx) {
  return [ctx = std::move(ctx)](std::string_view cmd, std::size_t bytes) {
    return screen_message(command_table(), ctx, cmd, bytes);
  };
}

}  // namespace vl::commands
