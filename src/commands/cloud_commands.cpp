// The cloud account and update commands: argument reading and answers; the work is in
// cloud_ops and update_ops.
#include "commands/args.hpp"
#include "commands/cloud_ops.hpp"
#include "commands/command_groups.hpp"
#include "commands/update_ops.hpp"
#include "core/updater/installer.hpp"

namespace vl::commands {
namespace asio = boost::asio;

namespace {

// Joins an operation's result to the page's answer: an error passes through as its own text, a
// value goes through `write` to become JSON and is then dumped. `result` is taken by value so that
// the error can be moved out.
template <class T, class Write>
Answer answer_with(std::expected<T, std::string> result, Write write) {
  if (!result) return std::unexpected(std::move(result.error()));
  return answer_json(write(*result));
}

// Needs no require_state: cloud_send_email_code falls back to the default base URL when the
// context has no state.
asio::awaitable<Answer> send_email_code_command(CommandContext ctx, Json args) {
  auto email = read_text("cloud_send_email_code", args, "email");
  if (!email) co_return std::unexpected(email.error());
  // The lambda wraps the text in Json because an Answer holds JSON text: a plain string must reach
  // the page quoted and escaped.
  co_return answer_with(co_await cloud_send_email_code(ctx, std::move(*email)),
                        [](const std::string& text) { return Json(text); });
}

// Reads the e-mail, then the code, then the state, and the first one that fails is the answer; no
// request is sent unless all three are there.
asio::awaitable<Answer> verify_email_code_command(CommandContext ctx, Json args) {
  constexpr std::string_view cmd = "cloud_verify_email_code";
  auto email = read_text(cmd, args, "email");
  if (!email) co_return std::unexpected(email.error());
  auto code = read_text(cmd, args, "code");
  if (!code) co_return std::unexpected(code.error());
  auto state = require_state(ctx, cmd);
  if (!state) co_return std::unexpected(state.error());
  co_return answer_with(co_await cloud_verify_email_code(ctx, *state, std::move(*email), std::move(*code)),
                        cloud::auth_success_to_json);
}

Answer logout_command(const CommandContext& ctx, const Json&) {
  auto state = require_state(ctx, "cloud_logout");
  if (!state) return std::unexpected(state.error());
  cloud_logout(**state);
  return answer_null();
}

// The argument is read before the state, the order CommandEntry sets for synchronous bodies, so a
// bad `enabled` is reported even when there is no state.
Answer set_use_trial_command(const CommandContext& ctx, const Json& args) {
  auto enabled = read_bool("cloud_set_use_trial", args, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  auto state = require_state(ctx, "cloud_set_use_trial");
  if (!state) return std::unexpected(state.error());
  cloud_set_use_trial(**state, *enabled);
  return answer_null();
}

// Signs nobody in by itself: it only hands the service's start reply to the page. The sign-in is
// completed by poll_google_login_command, which takes the session id.
asio::awaitable<Answer> start_google_login_command(CommandContext ctx, Json) {
  auto state = require_state(ctx, "cloud_start_google_login");
  if (!state) co_return std::unexpected(state.error());
  co_return answer_with(co_await cloud_start_google_login(ctx, *state), cloud::google_start_to_json);
}

// One call makes one poll. A session that is not completed yet is still a successful answer, so
// the page has to look at the status in the reply and call again.
asio::awaitable<Answer> poll_google_login_command(CommandContext ctx, Json args) {
  constexpr std::string_view cmd = "cloud_poll_google_login";
  auto session = read_text(cmd, args, "sessionId");
  if (!session) co_return std::unexpected(session.error());
  auto state = require_state(ctx, cmd);
  if (!state) co_return std::unexpected(state.error());
  co_return answer_with(co_await cloud_poll_google_login(ctx, *state, std::move(*session)),
                        cloud::google_poll_to_json);
}

asio::awaitable<Answer> refresh_profile_command(CommandContext ctx, Json) {
  auto state = require_state(ctx, "cloud_refresh_profile");
  if (!state) co_return std::unexpected(state.error());
  co_return answer_with(co_await cloud_refresh_profile(ctx, *state),
                        [](const std::optional<cloud::CloudUserProfile>& profile) {
                          // No profile is a success too, answered as null: it means that no token
                          // is stored, whereas a failed request takes the error path.
                          return profile ? cloud::cloud_user_to_json(*profile) : Json(nullptr);
                        });
}

asio::awaitable<Answer> check_for_updates_command(CommandContext ctx, Json args) {
  auto manual = read_bool("check_for_updates", args, "manual");
  if (!manual) co_return std::unexpected(manual.error());
  auto state = require_state(ctx, "check_for_updates");
  if (!state) co_return std::unexpected(state.error());
  co_return answer_with(co_await run_update_check(*state, *manual, ctx.blocking), updater::serialize_available_update);
}

asio::awaitable<Answer> install_available_update_command(CommandContext ctx, Json) {
  auto state = require_state(ctx, "install_available_update");
  if (!state) co_return std::unexpected(state.error());
  // This hook has no default, unlike the others in CommandHooks, so emptiness has to be tested
  // here before the updater's own launcher is taken. The choice is copied into `launch` and moved
  // on, which leaves the context's hook as it was.
  InstallerLauncher launch = ctx.hooks.launch_installer ? ctx.hooks.launch_installer : updater::launch_installer;
  auto done = co_await install_available_update(*state, ctx.blocking, std::move(launch));
  // Only success or failure matters here, so the answer is a plain null and answer_with is not
  // used.
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return answer_null();
}

}  // namespace

// Each entry fills the slot that matches its kind and leaves the other as {}. The dispatcher picks
// the slot by `kind` alone, so a body in the wrong slot would make it call an empty std::function,
// which throws.
std::span<const CommandEntry> cloud_commands() {
  static const std::vector<CommandEntry> commands{
      {"cloud_send_email_code", CommandKind::async, {}, send_email_code_command},
      {"cloud_verify_email_code", CommandKind::async, {}, verify_email_code_command},
      {"cloud_logout", CommandKind::sync, logout_command, {}},
      {"cloud_set_use_trial", CommandKind::sync, set_use_trial_command, {}},
      {"cloud_start_google_login", CommandKind::async, {}, start_google_login_command},
      {"cloud_poll_google_login", CommandKind::async, {}, poll_google_login_command},
      {"cloud_refresh_profile", CommandKind::async, {}, refresh_profile_command},
      {"check_for_updates", CommandKind::async, {}, check_for_updates_command},
      {"install_available_update", CommandKind::async, {}, install_available_update_command},
  };
  return commands;
}

}  // namespace vl::commands
