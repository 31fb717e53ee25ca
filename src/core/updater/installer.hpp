// The installer of an offered release: which URLs may serve it, the private folder it is
// staged in, the download with its progress, the checks a file must pass before it may run
// (size and SHA-256, computed here), and the launch of that very file. Another account on
// the machine can neither plant the folder nor put anything in it, and the file that runs is
// the one that was checked, held open from the check to the start. Blocking: run on the
// blocking pool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/download_url.hpp"
#include "common/http.hpp"
#include "core/updater/manifest.hpp"
#include "common/unique_fd.hpp"

namespace vl::updater {

inline constexpr std::string_view kUpdateFolderName = "Vocalith-Update";
inline constexpr std::uint64_t kMinInstallerBytes = 500'000;
// The least a download may bring before it is taken for a body without end.
inline constexpr std::uint64_t kMinInstallerByteBound = std::uint64_t{2} << 30;

using vl::UniqueFd;

// What one install run works from, decided before anything is downloaded.
struct InstallerPlan {
  std::vector<std::string> urls;  // main first, fallback second
  std::string file_name;          // a bare name inside the update folder
  std::uint64_t expected_size = 0;  // the manifest's sizeBytes, for progress only (0: unknown)
  std::uint64_t max_bytes = 0;      // installer_byte_bound(expected_size)
  std::string sha256;  // 64 lower-case hex digits
};

// Checks the manifest and builds the plan from its Linux installer (the member "linux"; the
// Windows one cannot run here and is never fetched). Fails with the user's text: no Linux
// installer, no usable http or https URL, no usable hash.
std::expected<InstallerPlan, std::string> plan_installer(const AppVersionManifest& manifest);

// The Linux installer is a self-extracting executable (a script or an ELF program) that is
// started as it is, without arguments.
// The trimmed `fileName` when it is a bare, visible file name; otherwise
// "Vocalith-{tag}-Linux-x64-setup.run" when the tag is a plain version text (v0.5.8,
// 0.6.0-beta.1), else "Vocalith-Linux-x64-setup.run": a name with separators, "..", a
// leading dot or a control character could place the file elsewhere or hide it.
std::string installer_file_name(const WindowsReleaseAsset& asset, std::string_view tag);

// The staging folder, open: every later step works through this descriptor, so a folder
// renamed or replaced behind it changes nothing.
struct UpdateFolder {
  std::filesystem::path path;
  UniqueFd fd;
};

// The folder `cache_dir`/Vocalith-Update (made with mode 0700, with its missing parents),
// accepted only when it is a real folder of this user that no one else may write to; with
// no cache folder, a fresh private folder under `temp_dir`. The error is the reason, for
// "创建临时更新目录失败：{}".
std::expected<UpdateFolder, std::string> open_update_folder(const std::optional<std::filesystem::path>& cache_dir,
                                                            const std::filesystem::path& temp_dir);

// Which file a download made, so later steps can tell it from one put in its place.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Called when the whole percentage of a download changes: bytes so far, the total used for
// progress (never 0 when called) and the percentage.
using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total, int percent)>;

// How much a download may bring: far above the manifest's `sizeBytes`, which may be stale or
// 0, so that only a body without end reaches it.
std::uint64_t installer_byte_bound(std::uint64_t size_bytes);

// One attempt: GETs `url` (asking for the bytes as stored, following up to five redirects,
// each to http or https) into a new file `name` in the folder, made there with O_EXCL and
// without following links; whatever held that name before (an earlier run's file, a link)
// is unlinked, never written through. `expected_size` (0: unknown) is the progress total
// when the reply states no length. Fails with the attempt's text; a body under 500,000 bytes
// fails. A reply that states more than `max_bytes`, or a body that brings more, ends the
// transfer at once (the excess is never written). What was written stays in place.
std::expected<FileIdentity, std::string> download_installer(const HttpClient& client, const std::string& url,
                                                            const UpdateFolder& folder, const std::string& name,
                                                            std::uint64_t expected_size, std::uint64_t max_bytes,
                                                            const DownloadProgress& on_progress);

// An installer that passed its checks, held open so that what starts is what was checked.
struct VerifiedInstaller {
  std::filesystem::path path;  // where it lies, for the process's name
  UniqueFd fd;                 // read-only
};

// Opens the downloaded file again (never through a link) and accepts it only when it is
// the very file the download made, with the manifest's SHA-256, hashed through that
// descriptor. A file that fails stays where it is.
std::expected<VerifiedInstaller, std::string> verify_installer(const UpdateFolder& folder, const InstallerPlan& plan,
                                                               FileIdentity downloaded);

// SHA-256 of what `fd` reads from its start, in lower-case hex, or the system's error text.
std::expected<std::string, std::string> sha256_of(int fd);

// Starts the verified file through its descriptor, without arguments, without a shell and
// without waiting (a detached reaper collects its exit). The error is the system's text.
std::expected<void, std::string> launch_installer(const VerifiedInstaller& installer);

}  // namespace vl::updater
