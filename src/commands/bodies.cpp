/*
 * Answers the page's general commands and joins them with the other command groups into the one
 * table the dispatcher searches. A body that needs the shared state asks require_state for it
 * first and returns that error unchanged; it then calls one operation and turns the outcome into
 * an Answer. The snapshot is built on the blocking pool and the end of a dictation is awaited,
 * while the other bodies run to their end on the calling thread.
 */
#include "commands/bodies.hpp"

#include <spdlog/spdlog.h>

#include <optional>
#include <vector>

#include "commands/args.hpp"
#include "commands/command_groups.hpp"
#include "commands/refusal_banner.hpp"
#include "core/state/app_state.hpp"
#include "core/state/blocking_job.hpp"
#include "core/state/recognition_settings.hpp"
#include "core/state/snapshot.hpp"

namespace vl::commands {

namespace {

// The revision of the lexicon the page already holds, when it names one; the page that does
// not (or names it in any other form) is sent the whole lexicon.
std::optional<std::uint64_t> known_lexicon_revision(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("lexiconRevision");
  // Only an unsigned JSON integer counts: 7 is taken, while -7, 7.0 and "7" give nullopt.
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

// A task: at the lexicon's capacity the snapshot is tens of megabytes of text, which the
// event loop must not wait for while it is written.
boost::asio::awaitable<Answer> get_app_snapshot(CommandContext ctx, Json args) {
  auto state = require_state(ctx, "get_app_snapshot");
  if (!state) co_return std::unexpected(state.error());
  // The job holds its own share of the state and reads the revision now, so on the pool it needs
  // neither ctx nor args.
  auto job = [app = *state, known = known_lexicon_revision(args)]() -> Answer {
    std::string out;
    auto written = state::serialize_snapshot(state::build_snapshot(*app), out, known);
    if (!written) return std::unexpected(written.error());
    return out;
  };
  co_return co_await state::run_blocking(ctx.blocking, job);
}

Answer clear_status_banner(const CommandContext& ctx, const Json&) {
  auto state = require_state(ctx, "clear_status_banner");
  if (!state) return std::unexpected(state.error());
  state::set_status_banner(**state, std::string());
  return answer_null();
}

Answer copy_text_to_clipboard(const CommandContext& ctx, const Json& args) {
  auto text = read_long_text("copy_text_to_clipboard", args, "text", kMaxBulkTextBytes);
  if (!text) return std::unexpected(text.error());
  // A context without a clipboard is accepted: nothing is written or logged.
  if (ctx.clipboard) {
    if (auto written = ctx.clipboard->write_text(*text); !written) {
      spdlog::warn("copy_text_to_clipboard: {}", written.error());
    }
  }
  return answer_null();
}

Answer start_offline_model_download(const CommandContext& ctx, const Json&) {
  auto state = require_state(ctx, "start_offline_model_download");
  if (!state) return std::unexpected(state.error());
  // Called unchecked because CommandHooks gives this hook a default that does nothing; an emptied
  // std::function would throw here, and the dispatcher would answer with an error.
  ctx.hooks.start_offline_model_download(*state);
  return answer_null();
}

Answer cancel_offline_model_download(const CommandContext& ctx, const Json&) {
  auto state = require_state(ctx, "cancel_offline_model_download");
  if (!state) return std::unexpected(state.error());
  (*state)->model_download->cancel_requested.store(true);
  // Nothing waits for the download to stop: the answer may reach the page before the flag is
  // noticed.
  state::emit_state_changed(**state);
  return answer_null();
}

boost::asio::awaitable<Answer> stop_dictation(CommandContext ctx, Json) {
  auto state = require_state(ctx, "stop_dictation");
  if (!state) co_return std::unexpected(state.error());
  // An empty hook is skipped here; a set one must finish before null is answered.
  if (ctx.hooks.finish_dictation) co_await ctx.hooks.finish_dictation(*state);
  co_return answer_null();
}

// Built once, on the first call, and not changed afterwards, so the entry pointers that running
// tasks keep stay valid.
std::span<const CommandEntry> command_table() {
  static const std::vector<CommandEntry> table = [] {
    std::vector<CommandEntry> all{
        {"get_app_snapshot", CommandKind::async, {}, get_app_snapshot},
        {"clear_status_banner", CommandKind::sync, clear_status_banner, {}},
        refusal_in_banner({"copy_text_to_clipboard", CommandKind::sync, copy_text_to_clipboard, {},
                           long_text_message("text", kMaxBulkTextBytes)}),
        {"start_offline_model_download", CommandKind::sync, start_offline_model_download, {}},
        {"cancel_offline_model_download", CommandKind::sync, cancel_offline_model_download, {}},
        {"stop_dictation", CommandKind::async, {}, stop_dictation},
    };
    // The order matters only for a repeated name: find_entry takes the first match, so an entry
    // above would hide one in a group.
    for (auto group : {preference_commands(), lexicon_commands(), provider_commands(), dictation_commands(),
                       cloud_commands()})
      all.insert(all.end(), group.begin(), group.end());
    return all;
  }();
  return table;
}

}  // namespace vl::commands
