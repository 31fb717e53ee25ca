// The cloud account as the user drives it: e-mail and Google sign-in, sign-out, the cloud
// channel switch and the profile refresh. Each operation changes the state under the state
// lock only for its own fields, then saves, rebuilds the recognition settings and emits.
// Network calls run on the blocking pool (CommandContext::blocking).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "commands/dispatcher.hpp"
#include "core/cloud/cloud_records.hpp"

namespace vl::commands {

// Installs a sign-in: stores the token, switches the cloud channel on, keeps the profile and
// sets the balance banner, then saves, refreshes and emits. A blank token or one the
// credential store refused signs nobody in; the error is the user's text. Any thread that
// holds no state lock.
std::expected<void, std::string> complete_cloud_login(state::AppState& state, const std::string& token,
                                                      const cloud::CloudUserProfile& profile);

// Deletes the token, forgets the profile, turns the channel switch off, sets the banner,
// saves, refreshes and emits. Never fails. Event-loop thread.
void cloud_logout(state::AppState& state);

// The channel switch (on also selects streaming recognition); banner, save, refresh, emit.
void cloud_set_use_trial(state::AppState& state, bool enabled);

boost::asio::awaitable<std::expected<std::string, std::string>> cloud_send_email_code(CommandContext ctx,
                                                                                     std::string email);
// The reply as received, its token blanked (a page never sees it); signs in on success.
boost::asio::awaitable<std::expected<cloud::CloudAuthSuccess, std::string>> cloud_verify_email_code(
    CommandContext ctx, std::shared_ptr<state::AppState> state, std::string email, std::string code);
boost::asio::awaitable<std::expected<cloud::CloudGoogleStartResponse, std::string>> cloud_start_google_login(
    CommandContext ctx, std::shared_ptr<state::AppState> state);
// Signs in when the service reports the session completed with a token and a profile.
boost::asio::awaitable<std::expected<cloud::CloudGooglePollResponse, std::string>> cloud_poll_google_login(
    CommandContext ctx, std::shared_ptr<state::AppState> state, std::string session_id);
// The refreshed profile, nullopt with no token stored; a refused login signs out.
boost::asio::awaitable<std::expected<std::optional<cloud::CloudUserProfile>, std::string>> cloud_refresh_profile(
    CommandContext ctx, std::shared_ptr<state::AppState> state);

}  // namespace vl::commands
