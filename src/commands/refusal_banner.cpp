/*
 * Wraps a command so that its failure text also reaches the status banner, while the answer itself
 * passes through unchanged. Sync bodies are called directly and async ones through a coroutine
 * that waits for them; both then go through the same check of whether the banner should speak.
 */
#include "commands/refusal_banner.hpp"

#include <utility>

#include "commands/args.hpp"
#include "core/state/app_state.hpp"
#include "core/state/recognition_settings.hpp"

namespace vl::commands {
namespace {

using AsyncBody = std::function<boost::asio::awaitable<Answer>(CommandContext, Json)>;

void say(const CommandContext& ctx, const Answer& answer) {
  if (!answer) say_refusal_in_banner(ctx, answer.error());
}

// Takes the body by value so that the callable lives in this coroutine's frame until the awaited
// task ends.
boost::asio::awaitable<Answer> run_saying(AsyncBody body, CommandContext ctx, Json args) {
  // The context is copied here, not moved, because it is needed again once the body has finished.
  Answer answer = co_await body(ctx, std::move(args));
  say(ctx, answer);
  co_return answer;
}

}  // namespace

void say_refusal_in_banner(const CommandContext& ctx, const std::string& refusal) {
  if (!ctx.state || is_argument_error(refusal)) return;
  // Bodies that report a keyring's refusal themselves have said it already; saying it again
  // would only emit the same snapshot twice.
  if (ctx.state->inner.lock()->status_banner == state::bounded_banner_text(refusal)) return;
  state::set_status_banner(*ctx.state, refusal);
}

CommandEntry refusal_in_banner(CommandEntry entry) {
  if (entry.kind == CommandKind::sync) {
    entry.sync = [body = std::move(entry.sync)](const CommandContext& ctx, const Json& args) {
      Answer answer = body(ctx, args);
      say(ctx, answer);
      return answer;
    };
  } else {
    entry.async = [body = std::move(entry.async)](CommandContext ctx, Json args) {
      return run_saying(body, std::move(ctx), std::move(args));
    };
  }
  return entry;
}

}  // namespace vl::commands
