// The installer of an offered release: where it goes, which URLs may serve it, the download
// with its progress, the checks a file must pass before it may run (size and SHA-256,
// computed here), and the launch. Blocking: run on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/http.hpp"
#include "core/updater/manifest.hpp"

namespace vl::updater {

inline constexpr std::string_view kUpdateFolderName = "Vocalith-Update";
inline constexpr std::uint64_t kMinInstallerBytes = 500'000;

// What one install run works from, decided before anything is downloaded.
struct InstallerPlan {
  std::vector<std::string> urls;  // main first, fallback second
  std::filesystem::path path;     // inside the update folder
  std::uint64_t expected_size = 0;
  std::string sha256;  // 64 lower-case hex digits
};

// Checks the manifest and builds the plan under `temp_dir`/Vocalith-Update (not created
// here). Fails with the user's text: no installer, no usable https URL, no usable hash.
std::expected<InstallerPlan, std::string> plan_installer(const AppVersionManifest& manifest,
                                                         const std::filesystem::path& temp_dir);

// The trimmed `fileName` when it is a bare, visible file name; otherwise the default
// "Vocalith-{tag}-Windows-x64-setup.exe" (a name with separators, "..", a leading dot or a
// control character could place the file elsewhere or hide it).
std::string installer_file_name(const WindowsReleaseAsset& asset, std::string_view tag);

// https, or http to a loopback host (the test servers).
bool is_allowed_download_url(std::string_view url);

// Called when the whole percentage of a download changes: bytes so far, the total used for
// progress (never 0 when called) and the percentage.
using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total, int percent)>;

// One attempt: GETs `url` into `path` (truncating it), reporting progress. Fails with the
// attempt's text; a body shorter than its stated length or than 500,000 bytes fails. The
// file is removed on every failure.
std::expected<void, std::string> download_installer(const HttpClient& client, const std::string& url,
                                                     const std::filesystem::path& path, std::uint64_t expected_size,
                                                     const DownloadProgress& on_progress);

// SHA-256 of a file in lower-case hex, or the system's error text.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);

// Size (when the manifest states one) and hash must match; a file that fails is removed.
std::expected<void, std::string> verify_installer(const std::filesystem::path& path, const InstallerPlan& plan);

// Marks the file executable for the user and starts it without arguments, without a shell
// and without waiting (a detached reaper collects its exit). The error is the system's text.
std::expected<void, std::string> launch_installer(const std::filesystem::path& path);

}  // namespace vl::updater
