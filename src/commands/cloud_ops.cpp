/*
 * Keeps the stored cloud token, the profile and the channel preferences in step with what the
 * cloud service answers. The token lives in the credential store; the profile, preferences and
 * banner live behind state.inner's lock. E-mail and Google sign-ins both end in
 * complete_cloud_login, while a logout and a refused profile refresh both clear the token, the
 * profile and the trial flag. Requests run as jobs on the blocking pool, and the state changes
 * only after they return.
 */
#include "commands/cloud_ops.hpp"

#include <fmt/format.h>

#include "core/state/blocking_job.hpp"
#include "core/cloud/cloud_client.hpp"
#include "common/text_util.hpp"
#include "core/state/app_state.hpp"
#include "core/state/credentials.hpp"
#include "core/state/persistence.hpp"
#include "core/state/recognition_settings.hpp"
#include "core/state/snapshot.hpp"

namespace vl::commands {
namespace asio = boost::asio;

namespace {

using Err = std::unexpected<std::string>;

// The three preferences that the channel switch sets together.
void switch_channel_on(state::LLMConfig& prefs) {
  // Callers hold the inner lock, since `prefs` refers into it. Switching off resets this flag
  // alone, so the engine chosen below stays selected after a logout.
  prefs.use_official_cloud_trial = true;
  prefs.asr_provider = AsrProvider::volcSeedASR;
  prefs.enable_volc_seed_asr = true;
}

// Callers let go of the inner lock before this runs. The settings are rebuilt before the emit, so
// a listener that reads the state finds them matching the preferences.
void save_refresh_emit(state::AppState& state) {
  (void)state::save_preferences(state);  // a failed save tells the user itself
  state::refresh_recognition_settings(state);
  state::emit_state_changed(state);
}

// Ends the sign-in without a banner (the profile refresh's refusal path).
void end_sign_in(state::AppState& state) {
  // An empty token stands for signed out: cloud_refresh_profile reads it as no token at all.
  // Without a credential store the rest is still cleared.
  if (state.platform.credentials) (void)state::write_credential(*state.platform.credentials, state::kCloudJwtKey, "");
  {
    auto inner = state.inner.lock();
    inner->cloud_user.reset();
    inner->preferences.use_official_cloud_trial = false;
  }
  save_refresh_emit(state);
}

}  // namespace

// The checks and the token write come before any state change, so each refusal leaves profile,
// preferences and banner as they were.
std::expected<void, std::string> complete_cloud_login(state::AppState& state, const std::string& token,
                                                      const cloud::CloudUserProfile& profile) {
  // The trim serves this check only: a token of blanks is refused, and any other is stored as
  // received.
  if (lexicon::trim_white_space(token).empty()) return Err(std::string("登录失败：云端未返回有效的登录凭证"));
  if (!state.platform.credentials) return Err(std::string("登录失败：系统凭据库不可用"));
  // A refused write would leave the user looking signed in while every cloud call fails.
  if (auto written = state::write_credential(*state.platform.credentials, state::kCloudJwtKey, token); !written)
    return Err(fmt::format("登录凭证保存失败：{}", written.error()));
  // Shows two decimals: a balance of 12.5 reads ¥12.50.
  auto banner = fmt::format("✅ 登录成功，当前体验余额 ¥{:.2f}", profile.balance_cny);
  {
    auto inner = state.inner.lock();
    switch_channel_on(inner->preferences);
    inner->cloud_user = profile;
    inner->status_banner = std::move(banner);
  }
  save_refresh_emit(state);
  return {};
}

// Does what end_sign_in does, and sets a banner because here the user asked for it.
void cloud_logout(state::AppState& state) {
  if (state.platform.credentials) (void)state::write_credential(*state.platform.credentials, state::kCloudJwtKey, "");
  {
    auto inner = state.inner.lock();
    inner->cloud_user.reset();
    inner->preferences.use_official_cloud_trial = false;
    inner->status_banner = "已退出 Vocalith 云端体验账号";
  }
  save_refresh_emit(state);
}

void cloud_set_use_trial(state::AppState& state, bool enabled) {
  {
    auto inner = state.inner.lock();
    if (enabled) {
      switch_channel_on(inner->preferences);
      inner->status_banner = "☁️ 已切换至官方免费体验通道（豆包 2.0 + DeepSeek 4 Flash）";
    } else {
      inner->preferences.use_official_cloud_trial = false;
      inner->status_banner = "🔑 已切换至个人 API Key（BYOK）模式";
    }
  }
  save_refresh_emit(state);
}

asio::awaitable<std::expected<std::string, std::string>> cloud_send_email_code(CommandContext ctx, std::string email) {
  auto base = ctx.state ? ctx.state->cloud_base_url : std::string(cloud::kDefaultCloudBaseUrl);
  auto job = [base, email] { return cloud::send_email_code(base, email); };
  co_return co_await state::run_blocking(ctx.blocking, job);
}

asio::awaitable<std::expected<cloud::CloudAuthSuccess, std::string>> cloud_verify_email_code(
    CommandContext ctx, std::shared_ptr<state::AppState> state, std::string email, std::string code) {
  // Copies of the strings and a share of the state go into the job; the device id is worked out on
  // the pool as well.
  auto job = [state, email, code] {
    return cloud::verify_email_code(state->cloud_base_url, cloud::cloud_device_id(state->data_dir), email, code);
  };
  auto reply = co_await state::run_blocking(ctx.blocking, job);
  if (!reply) co_return Err(std::move(reply.error()));
  // Any readable 2xx reply signs in; its `ok` is passed on to the page, not judged here.
  if (auto done = complete_cloud_login(*state, reply->token, reply->user); !done) co_return Err(std::move(done.error()));
  // Blanked only after complete_cloud_login has stored it; the other way round, the sign-in would
  // be refused for an empty token.
  reply->token.clear();
  co_return reply;
}

asio::awaitable<std::expected<cloud::CloudGoogleStartResponse, std::string>> cloud_start_google_login(
    CommandContext ctx, std::shared_ptr<state::AppState> state) {
  auto job = [state] {
    return cloud::start_google_login(state->cloud_base_url, cloud::cloud_device_id(state->data_dir));
  };
  co_return co_await state::run_blocking(ctx.blocking, job);
}

asio::awaitable<std::expected<cloud::CloudGooglePollResponse, std::string>> cloud_poll_google_login(
    CommandContext ctx, std::shared_ptr<state::AppState> state, std::string session_id) {
  auto job = [state, session_id] {
    return cloud::poll_google_login(state->cloud_base_url, session_id);
  };
  auto reply = co_await state::run_blocking(ctx.blocking, job);
  if (!reply) co_return Err(std::move(reply.error()));
  // All three must hold. A completed reply without a token or profile signs nobody in and is
  // passed on as it came.
  if (reply->status == "completed" && reply->token && reply->user) {
    if (auto done = complete_cloud_login(*state, *reply->token, *reply->user); !done)
      co_return Err(std::move(done.error()));
  }
  // Runs for any status, so a token in a reply that is not completed is withheld too. The field
  // stays present, as an empty string.
  if (reply->token) reply->token = std::string();
  co_return reply;
}

asio::awaitable<std::expected<std::optional<cloud::CloudUserProfile>, std::string>> cloud_refresh_profile(
    CommandContext ctx, std::shared_ptr<state::AppState> state) {
  const std::string token =
      state->platform.credentials ? state::read_credential(*state->platform.credentials, state::kCloudJwtKey) : "";
  // A missing credential store counts as no token. The preferences are left alone, so nothing is
  // saved.
  if (token.empty()) {
    // The lock is a temporary that ends with this statement, so the two calls below run without
    // it.
    state->inner.lock()->cloud_user.reset();
    state::refresh_recognition_settings(*state);
    state::emit_state_changed(*state);
    co_return std::optional<cloud::CloudUserProfile>{};
  }
  auto job = [state, token] {
    return cloud::fetch_profile(state->cloud_base_url, token);
  };
  auto profile = co_await state::run_blocking(ctx.blocking, job);
  if (!profile) {
    // Only a refused login signs out; after any other failure the token and the last profile stay.
    if (profile.error().login_refused) end_sign_in(*state);
    co_return Err(std::move(profile.error().text));
  }
  // Copied here and moved out only in the return below; moving first would leave an emptied
  // profile in the state.
  state->inner.lock()->cloud_user = *profile;
  state::refresh_recognition_settings(*state);
  state::emit_state_changed(*state);
  co_return std::optional<cloud::CloudUserProfile>(std::move(*profile));
}

}  // namespace vl::commands
