// The command bodies the dispatcher holds itself: each reads its arguments, calls one
// operation and turns its outcome into the page's answer. Event-loop thread; the tasks on
// the runtime.
#pragma once

#include "commands/dispatcher.hpp"

namespace vl::commands {

// The snapshot object, built and written on the blocking pool; no emission.
boost::asio::awaitable<Answer> get_app_snapshot(CommandContext ctx, Json args);
// Empties the banner and emits "state-changed" (also when it was empty); null.
Answer clear_status_banner(const CommandContext& ctx, const Json& args);
// {"text"}: puts the text on the clipboard; null whatever the clipboard did; no emission.
Answer copy_text_to_clipboard(const CommandContext& ctx, const Json& args);
// Starts the offline model download through the hook (nothing when one runs); null.
Answer start_offline_model_download(const CommandContext& ctx, const Json& args);
// Awaits the finish of the recording dictation, then answers null (at once when idle).
boost::asio::awaitable<Answer> stop_dictation(CommandContext ctx, Json args);
// Raises the offline download's cancel flag (whether or not one runs) and emits; null.
Answer cancel_offline_model_download(const CommandContext& ctx, const Json& args);

}  // namespace vl::commands
