/*
 * Checks for a newer release and installs it, each as a coroutine that claims its flag under the
 * state lock, emits, and hands the slow part to state::run_blocking. The check's job fetches and
 * reads the manifest; its outcome updates available_update, which an install later starts from.
 * The install's job plans, downloads, verifies and launches in that order, publishing progress as
 * it goes. A RunGuard covers the awaited part of both, so an exception clears the busy flag, while
 * normal ends dismiss it and write their own final state.
 */
#include "commands/update_ops.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <functional>

#include "core/state/blocking_job.hpp"
#include "core/cloud/cloud_client.hpp"
#include "core/state/app_state.hpp"
#include "core/state/recognition_settings.hpp"
#include "core/state/snapshot.hpp"
#include "core/updater/installer.hpp"

namespace vl::commands {
namespace asio = boost::asio;

namespace {

using Err = std::unexpected<std::string>;
using updater::AppVersionManifest;
using updater::kProgramVersion;

struct CheckOutcome {
  std::optional<AppVersionManifest> newer;
  std::optional<std::string> error;
};

// Has three outcomes: an error, a newer manifest, or neither field set, which means the program is
// up to date. Blocks on the network, so it is run through run_blocking.
CheckOutcome fetch_manifest(const std::string& base_url, bool manual) {
  HttpRequest request;
  request.url = base_url + "/api/version" + (manual ? "?refresh=1" : "");
  auto response = cloud::cloud_exchange(std::move(request));
  if (!response) return {std::nullopt, fmt::format("无法连接版本更新服务：{}", response.error())};
  if (response->status < 200 || response->status > 299)
    return {std::nullopt, fmt::format("版本服务返回 HTTP {}", response->status)};
  auto manifest = updater::read_version_manifest(response->body);
  if (!manifest) return {std::nullopt, fmt::format("版本清单解析失败：{}", manifest.error())};
  if (!updater::is_newer_version(manifest->version)) return {};
  return {std::move(*manifest), std::nullopt};
}

// One progress step of an install run: fraction and status line, then an emission.
void show_install_progress(state::AppState& state, double progress, std::string text) {
  {
    // The inner scope releases the lock before the emission, and the download callback takes it
    // anew for each report.
    auto inner = state.inner.lock();
    inner->update_download_progress = progress;
    inner->update_status_text = std::move(text);
  }
  state::emit_state_changed(state);
}

// Puts the state back when a run leaves by an exception (or its task is dropped), so
// updates are never left disabled until the next start; the normal ends dismiss it.
class RunGuard {
 public:
  RunGuard(state::AppState& state, std::function<void(state::AppStateInner&)> reset)
      : state_(state), reset_(std::move(reset)) {}
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard() {
    if (!reset_) return;
    // An exception leaving a destructor would end the program, so a failure is logged instead.
    try {
      // The lock is a temporary that ends with this statement, so the emission below runs without
      // it.
      reset_(*state_.inner.lock());
      state::emit_state_changed(state_);
    } catch (const std::exception& e) {
      spdlog::warn("update run: state reset without an emission: {}", e.what());
    }
  }
  void dismiss() { reset_ = nullptr; }

 private:
  // A reference: the coroutine's shared_ptr parameter outlives its local guard and keeps the state
  // alive.
  state::AppState& state_;
  std::function<void(state::AppStateInner&)> reset_;
};

// Returns at the first failing step, so launch is reached only with a file that verify_installer
// accepted. It leaves the busy flag alone; the caller resets that.
std::expected<void, std::string> install_steps(state::AppState& state, const AppVersionManifest& manifest,
                                               const InstallerLauncher& launch) {
  auto plan = updater::plan_installer(manifest);
  if (!plan) return Err(plan.error());
  auto folder = updater::open_update_folder(state.platform.folders->cache(), state.platform.folders->temp());
  if (!folder) return Err(fmt::format("创建临时更新目录失败：{}", folder.error()));

  HttpClientConfig config;
  config.connect_timeout = std::chrono::seconds(12);
  config.total_timeout = std::chrono::seconds(180);
  auto client = build_client_or_default(config);
  show_install_progress(state, 0.05, "正在连接高速下载节点…");
  // Stands as the reason when the plan holds no URL and the loop never runs.
  std::string last_error = "无可用下载节点";
  std::optional<updater::FileIdentity> downloaded;
  // Tries the URLs in order and stops at the first success; only the last failure's text is kept.
  for (size_t i = 0; i < plan->urls.size() && !downloaded; ++i) {
    auto attempt = updater::download_installer(
        *client, plan->urls[i], *folder, plan->file_name, plan->expected_size, plan->max_bytes,
        [&state](std::uint64_t received, std::uint64_t total, int percent) {
          double fraction = std::min(static_cast<double>(received) / static_cast<double>(total), 1.0);
          // The download fills 0.06 to 0.90 of the bar: 48 of 96 MB gives 0.06 + 0.84 * 0.5 =
          // 0.48. The verify step then goes on from 0.92.
          show_install_progress(state, 0.06 + 0.84 * fraction,
                                fmt::format("正在下载新版安装包 {:.1f} / {:.1f} MB ({}%)…", received / 1048576.0,
                                            total / 1048576.0, percent));
        });
    if (attempt) {
      downloaded = *attempt;
    } else {
      last_error = attempt.error();
      if (i + 1 < plan->urls.size()) show_install_progress(state, 0.08, "主节点较慢，自动切换备用高速线路…");
    }
  }
  if (!downloaded) return Err(fmt::format("下载安装包失败：{}", last_error));

  show_install_progress(state, 0.92, "正在校验安装包完整性 (SHA-256)…");
  auto verified = updater::verify_installer(*folder, *plan, *downloaded);
  if (!verified) return Err(verified.error());
  show_install_progress(state, 0.98, fmt::format("正在启动 Vocalith {} 安装程序…", manifest.tag));
  if (auto started = launch(*verified); !started) return Err(fmt::format("启动安装程序失败：{}", started.error()));
  return {};
}

}  // namespace

asio::awaitable<std::expected<std::optional<AppVersionManifest>, std::string>> run_update_check(
    std::shared_ptr<state::AppState> state, bool manual, asio::any_io_executor blocking) {
  {
    auto inner = state->inner.lock();
    // Tested and claimed in one hold of the lock, so two checks cannot both start. This early
    // return comes before the guard exists and so leaves the other run's flag alone.
    if (inner->is_checking_update || inner->is_installing_update) co_return inner->available_update;
    inner->is_checking_update = true;
    if (manual) inner->update_status_text = "正在检查最新版本…";
  }
  RunGuard guard(*state, [](state::AppStateInner& inner) {
    inner.is_checking_update = false;
    inner.update_status_text.clear();
  });
  state::emit_state_changed(*state);

  auto job = [base = state->cloud_base_url, manual] {
    return fetch_manifest(base, manual);
  };

  auto outcome = co_await state::run_blocking(blocking, job);
  guard.dismiss();
  {
    auto inner = state->inner.lock();
    inner->is_checking_update = false;
    inner->update_status_text.clear();
    // A failed check keeps the earlier offer; a successful one replaces it, with nullopt when up
    // to date.
    if (!outcome.error) {
      inner->available_update = outcome.newer;
      if (outcome.newer && manual) inner->skipped_update_version.clear();
    }
  }
  if (!manual) {
    state::emit_state_changed(*state);
  } else if (outcome.error) {
    state::set_status_banner(*state, fmt::format("⚠️ 检查更新失败：{}", *outcome.error));
  } else if (outcome.newer) {
    state::set_status_banner(*state, fmt::format("🎉 发现新版本 Vocalith {}（当前 v{}），可一键下载并覆盖升级",
                                                 outcome.newer->tag, kProgramVersion));
  } else {
    state::set_status_banner(*state, fmt::format("✅ 当前已是最新版本 Vocalith v{}", kProgramVersion));
  }
  if (outcome.error) co_return Err(std::move(*outcome.error));
  co_return std::move(outcome.newer);
}

asio::awaitable<std::expected<void, std::string>> install_available_update(std::shared_ptr<state::AppState> state,
                                                                           asio::any_io_executor blocking,
                                                                           InstallerLauncher launch) {
  AppVersionManifest manifest;
  {
    auto inner = state->inner.lock();
    if (inner->is_installing_update) co_return std::expected<void, std::string>{};
    if (!inner->available_update) co_return Err(std::string("当前暂无可安装的新版本"));
    // A copy, since a check still under way may replace available_update during the download.
    manifest = *inner->available_update;
    inner->is_installing_update = true;
    inner->update_download_progress = 0.02;
    inner->update_status_text = fmt::format("正在准备下载 Vocalith {}…", manifest.tag);
  }
  RunGuard guard(*state, [](state::AppStateInner& inner) {
    inner.is_installing_update = false;
    inner.update_download_progress = 0.0;
    inner.update_status_text.clear();
  });
  state::emit_state_changed(*state);

  auto job = [state, manifest, launch = std::move(launch)] {
    return install_steps(*state, manifest, launch);
  };

  auto result = co_await state::run_blocking(blocking, job);
  // Dismissed before the final state is written; otherwise the guard would wipe the 1.0 progress
  // and closing text when the coroutine ends.
  guard.dismiss();
  {
    auto inner = state->inner.lock();
    inner->is_installing_update = false;
    // available_update stays set either way, so a failed install can be started again.
    inner->update_download_progress = result ? 1.0 : 0.0;
    inner->update_status_text = result ? fmt::format("Vocalith {} 安装程序已启动", manifest.tag) : std::string();
  }
  if (!result) {
    state::set_status_banner(*state, fmt::format("❌ 自动更新失败：{}", result.error()));
    co_return result;
  }
  state::set_status_banner(
      *state, fmt::format("✨ Vocalith {} 安装程序已启动，按向导完成覆盖升级即可（配置与词库 100% 保留）", manifest.tag));
  co_return result;
}

}  // namespace vl::commands
