// The IPC dispatcher: matches each page command by its exact name, reads its arguments,
// runs its body on the event-loop thread (synchronous commands) or as a task on the
// asynchronous runtime (asynchronous commands) and answers every invocation exactly once.
// A name without a body is left unanswered for the shell ("Command {name} not found").
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "platform/clipboard.hpp"
#include "shell/ipc.hpp"

namespace vl::state {
class AppState;
}
namespace vl::updater {
struct VerifiedInstaller;
}

namespace vl::commands {

// The operations the commands reach in the layers above them (start-up, launch at login)
// or in subsystems wired in later; start-up fills them, each defaults to doing nothing.
// Each returns at once except set_launch_at_login (blocking file work, caller's thread).
struct CommandHooks {
  // Writes or removes the launch-at-login entry; the error text is for the user.
  std::function<std::expected<void, std::string>(bool enabled)> set_launch_at_login =
      [](bool) -> std::expected<void, std::string> { return {}; };
  // Rebuilds the local recogniser for the current speech locale, on a thread of its own.
  std::function<void(const std::shared_ptr<state::AppState>&)> reload_sense_voice =
      [](const std::shared_ptr<state::AppState>&) {};
  // Starts the offline model download unless one runs; returns at once.
  std::function<void(const std::shared_ptr<state::AppState>&)> start_offline_model_download =
      [](const std::shared_ptr<state::AppState>&) {};
  // Opens a connection to the selected recognition route's service, from the recognition settings.
  std::function<void(const std::shared_ptr<state::AppState>&)> prewarm_volc_connection =
      [](const std::shared_ptr<state::AppState>&) {};
  // Opens a connection to the polishing service at base_url with api_key (either may be empty).
  std::function<void(const std::shared_ptr<state::AppState>&, const std::string& base_url,
                     const std::string& api_key)>
      prewarm_llm_connection = [](const std::shared_ptr<state::AppState>&, const std::string&,
                                  const std::string&) {};
  // Starts the desktop's sound settings without waiting; false when none could be started.
  std::function<bool()> open_sound_settings = [] { return false; };
  // The finish of the recording dictation (returns at once when none records or another
  // finish runs); a task on the runtime.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<state::AppState>)> finish_dictation =
      [](std::shared_ptr<state::AppState>) -> boost::asio::awaitable<void> { co_return; };
  // Starts a verified installer without waiting; empty means the program's own launcher.
  std::function<std::expected<void, std::string>(const updater::VerifiedInstaller&)> launch_installer;
};

// What the command bodies are given. `state` may be empty only in tests of argument reading.
struct CommandContext {
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<platform::Clipboard> clipboard;
  // The asynchronous runtime that runs the asynchronous commands.
  boost::asio::any_io_executor runtime;
  // The blocking pool (transfers, file scans) for work that must leave the event loop.
  boost::asio::any_io_executor blocking;
  CommandHooks hooks;
};

// A body's answer: the success value as JSON text ("null", a count, a string, an object),
// or the user-facing error text.
using Answer = std::expected<std::string, std::string>;
inline Answer answer_null() { return std::string("null"); }
inline Answer answer_json(const Json& value) { return json_dump(value); }

enum class CommandKind { sync, async };

// What a page's message calling a command may hold, in bytes of its JSON text; a larger one is
// refused before it is read (the page's other calls do not wait behind it). A command whose
// arguments are all short takes kMaxMessageBytes. One that takes a long text takes six times
// that text's bound (a control character is six bytes once written as a JSON escape) and
// kMaxMessageBytes besides, so a text within its bound always reaches the body, which holds
// the text itself to its bound; a message over this refuses that text without a size.
inline constexpr std::size_t kMaxMessageBytes = 1u << 20;
inline constexpr std::size_t kMaxJsonEscapeBytes = 6;
struct MessageBound {
  std::size_t message_bytes = kMaxMessageBytes;
  std::string_view text_key;  // empty: the refusal names the input as a whole
  std::size_t text_bytes = 0;
};
constexpr MessageBound long_text_message(std::string_view key, std::size_t text_bytes) {
  return {kMaxJsonEscapeBytes * text_bytes + kMaxMessageBytes, key, text_bytes};
}

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  // Synchronous: runs on the event-loop thread. The arguments are read inside the body, in
  // the table's order, before `state` (see require_state).
  std::function<Answer(const CommandContext&, const Json& args)> sync;
  // Asynchronous: the task reads the arguments when it first runs.
  std::function<boost::asio::awaitable<Answer>(CommandContext, Json args)> async;
  MessageBound bound{};
};

// The commands that have a body, by exact name.
std::span<const CommandEntry> command_table();

// The shared state for command `cmd`, or the shell's error naming the field `state`.
std::expected<std::shared_ptr<state::AppState>, std::string> require_state(const CommandContext& ctx,
                                                                           std::string_view cmd);

// Dispatches `inv` against `table`: false (inv untouched) for an unknown name; otherwise
// true, with the invocation answered now (sync) or by its task (async). Event-loop thread.
bool dispatch_command(std::span<const CommandEntry> table, const CommandContext& ctx, shell::Invocation&& inv);

// The program's dispatcher over command_table(), as the shell takes it.
shell::InvokeHandler make_invoke_handler(CommandContext ctx);

// The refusal of a message of `bytes` calling `cmd` (a name not in `table` takes
// kMaxMessageBytes), or nothing when the command takes it. A refusal is shown in the status
// banner too, as the program's other outcomes are. Event-loop thread.
std::optional<std::string> screen_message(std::span<const CommandEntry> table, const CommandContext& ctx,
                                          std::string_view cmd, std::size_t bytes);

// screen_message over command_table(), as the shell takes it.
shell::MessageScreen make_message_screen(CommandContext ctx);
// The bounds of command_table() for the pages' bridge.
shell::MessageBounds message_bounds();

}  // namespace vl::commands
