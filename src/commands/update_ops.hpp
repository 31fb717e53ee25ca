// Updates as the user sees them: the check against the published manifest (silent from the
// update task, manual from the sidebar) and the one-click install of the offered release.
// State members change under the state lock in short holds; transfers and file work run on
// the blocking pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/updater/installer.hpp"
#include "core/updater/manifest.hpp"

namespace vl::state {
class AppState;
}

namespace vl::commands {

// The newer manifest now on offer, nullopt when up to date (or when another check or an
// install runs: then the current offer), or the error text. A manual check reports in the
// status banner; a silent one only emits.
boost::asio::awaitable<std::expected<std::optional<updater::AppVersionManifest>, std::string>> run_update_check(
    std::shared_ptr<state::AppState> state, bool manual, boost::asio::any_io_executor blocking);

// Starts a verified installer (the very file that was checked, held open); the error is the
// system's text.
using InstallerLauncher = std::function<std::expected<void, std::string>(const updater::VerifiedInstaller&)>;

// Downloads the offered release (main URL, then fallback), verifies size and SHA-256 and
// starts it with `launch`. Null when a run is already going; the error text otherwise
// (also in the banner after "❌ 自动更新失败："). A file that fails a check is never started.
boost::asio::awaitable<std::expected<void, std::string>> install_available_update(
    std::shared_ptr<state::AppState> state, boost::asio::any_io_executor blocking, InstallerLauncher launch);

}  // namespace vl::commands
