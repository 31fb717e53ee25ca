/*
 * Takes a release manifest's Linux asset to a running installer. The steps depend on each other in
 * order: plan the URLs, hash and byte bound, open a private staging folder, download into it,
 * reopen and hash the file, then start it. The download returns the file's identity, which the
 * check compares with what it finds under the name. The check hands on an open descriptor, and the
 * launch runs that descriptor rather than a path. No state is kept between calls, and failures
 * come back as text.
 */
#include "core/updater/installer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "common/owner_only.hpp"
#include "common/text_util.hpp"

// POSIX leaves this declaration to the program. The launch passes it on, so the installer inherits
// this process's environment.
extern char** environ;

namespace vl::updater {
namespace {

using Err = std::unexpected<std::string>;

// Lets a hash written in upper case match the lower-case hex of sha256_of. The lambda takes
// unsigned char because std::tolower is undefined for negative values.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A SHA-256 value is 32 bytes, so 64 hex digits.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// "v0.5.8", "0.6.0-beta.1", "1.2+build.7": a digit first (after an optional v), then only
// letters, digits and . - + with no two dots in a row.
bool is_plain_version_text(std::string_view tag) {
  if (tag.starts_with('v') || tag.starts_with('V')) tag.remove_prefix(1);
  if (tag.empty() || tag.size() > 64 || !std::isdigit(static_cast<unsigned char>(tag.front()))) return false;
  if (tag.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(tag, [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '+'; });
}

// The default argument is evaluated at the call, so it reads errno as it is there. Call it
// straight after the failing function, before anything else can change errno.
std::string system_error(int code = errno) { return std::strerror(code); }

FileIdentity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Repeats until all bytes are out, since write may take only part of them. On false, errno holds
// the reason, which the caller turns into text.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so one is supplied; otherwise the caller would report a stale
      // error.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A checked folder: a real folder (not a link), this user's, that nobody else may write or
// swap (owner_only.hpp).
std::expected<UniqueFd, std::string> open_private_folder(const std::filesystem::path& path) {
  // The parent comes first: whoever may rename entries there could swap the folder whatever its
  // own mode is. In a sticky folder such as /tmp, other ordinary users cannot rename or remove an
  // entry they do not own.
  if (auto above = owner_only_folder(path.parent_path(), {.sticky_ok = true}); !above) return Err(above.error());
  // O_NOFOLLOW covers the last path component only; the parents are the business of the check
  // above.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return Err(fmt::format("{} 不是文件夹", path.string()));
    return Err(system_error());
  }
  struct stat st {};
  // The descriptor is examined, not the path, so the owner and mode belong to the folder that was
  // opened even if the name has changed hands since.
  if (::fstat(fd.get(), &st) != 0) return Err(system_error());
  if (st.st_uid != ::geteuid()) return Err(fmt::format("{} 属于其他用户", path.string()));
  if (auto own = owner_only_entry(path, st); !own) return Err(own.error());
  return fd;
}

}  // namespace

std::uint64_t installer_byte_bound(std::uint64_t size_bytes) {
  // Saturates instead of wrapping, as a wrapped product could give a huge size a small bound. A
  // size of 100,000,000 scales to 400,000,000 and is raised to the 2 GiB minimum; 1 GiB gives 4
  // GiB.
  const std::uint64_t scaled = size_bytes > UINT64_MAX / 4 ? UINT64_MAX : size_bytes * 4;
  return std::max(scaled, kMinInstallerByteBound);
}

std::string installer_file_name(const WindowsReleaseAsset& asset, std::string_view tag) {
  std::string_view name = lexicon::trim_white_space(asset.file_name);
  bool bare = !name.empty() && name != "." && name != ".." && !name.starts_with('.') &&
              name.find_first_of("/\\:") == std::string_view::npos &&
              std::ranges::none_of(name, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  if (bare) return std::string(name);
  // The tag goes in as written, its v included: v0.5.8 gives
  // "Vocalith-v0.5.8-Linux-x64-setup.run". The tag test also keeps separators out of the name.
  if (is_plain_version_text(tag)) return fmt::format("Vocalith-{}-Linux-x64-setup.run", tag);
  return "Vocalith-Linux-x64-setup.run";
}

std::expected<InstallerPlan, std::string> plan_installer(const AppVersionManifest& manifest) {
  if (!manifest.linux_asset) return Err(std::string("更新清单中未包含 Linux 安装包"));
  const auto& asset = *manifest.linux_asset;
  InstallerPlan plan;
  // The list order sets the order of plan.urls, main before fallback. The loop variable is a copy
  // that `url` points into, so the text has to be copied into the plan within the same pass.
  for (const auto& candidate : {asset.setup_url, asset.fallback_setup_url}) {
    std::string_view url = lexicon::trim_white_space(candidate);
    // Plain http is fetched too: the mandatory hash below proves the file, however it came.
    if (!url.empty() && is_web_url(url)) plan.urls.emplace_back(url);
  }
  if (plan.urls.empty()) return Err(std::string("Linux 安装包下载地址无效"));
  // Without a hash nothing proves the file is the release: it is never started.
  plan.sha256 = lower_ascii(lexicon::trim_white_space(asset.sha256));
  if (!is_hex_digest(plan.sha256)) return Err(std::string("更新清单缺少有效的 SHA-256 校验值，已中止升级"));
  plan.expected_size = asset.size_bytes;
  plan.max_bytes = installer_byte_bound(asset.size_bytes);
  plan.file_name = installer_file_name(asset, manifest.tag);
  return plan;
}

std::expected<UpdateFolder, std::string> open_update_folder(const std::optional<std::filesystem::path>& cache_dir,
                                                            const std::filesystem::path& temp_dir) {
  UpdateFolder folder;
  if (!cache_dir) {
    // A fresh folder of our own, made with mode 0700 in one step, so nothing can be there first.
    std::string pattern = (temp_dir / fmt::format("{}-XXXXXX", kUpdateFolderName)).string();
    // mkdtemp writes the chosen name over the X's in place, so `pattern` holds the real path only
    // after this call.
    if (::mkdtemp(pattern.data()) == nullptr) return Err(system_error());
    folder.path = pattern;
  } else {
    folder.path = *cache_dir / kUpdateFolderName;
    std::error_code ec;
    std::filesystem::create_directories(*cache_dir, ec);
    if (ec) return Err(ec.message());
    // mkdir sets the mode as it creates the folder, leaving no moment with wider access. An
    // existing entry is no error here, because the checks in open_private_folder decide whether it
    // is acceptable.
    if (::mkdir(folder.path.c_str(), 0700) != 0 && errno != EEXIST) return Err(system_error());
  }
  auto fd = open_private_folder(folder.path);
  if (!fd) return Err(fd.error());
  folder.fd = std::move(*fd);
  return folder;
}

// The two callbacks do the work while perform runs: the head callback judges the status and
// creates the file, the body callback writes to it. When either stops the transfer it leaves the
// reason in the locals above, and the loop turns that into the error text. The callbacks hold
// references to these locals, so the request must not outlive this call.
std::expected<FileIdentity, std::string> download_installer(const HttpClient& client, const std::string& url,
                                                            const UpdateFolder& folder, const std::string& name,
                                                            std::uint64_t expected_size, std::uint64_t max_bytes,
                                                            const DownloadProgress& on_progress) {
  UniqueFd file;
  std::optional<FileIdentity> made;
  std::optional<std::string> open_error, write_error;
  bool oversized = false;
  std::uint64_t received = 0, total = 0, stated = 0;
  bool has_stated = false;
  std::optional<int> last_percent;
  std::optional<std::string> location;
  long status = 0;

  auto fail = [&](std::string text) -> std::expected<FileIdentity, std::string> {
    file = UniqueFd();  // what was written stays; the next attempt replaces it
    return Err(std::move(text));
  };
  auto create_file = [&]() -> bool {
    // Whatever holds the name is unlinked, not opened: a link is never followed, and the
    // new file is certainly the one this attempt made.
    if (::unlinkat(folder.fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) return false;
    // O_EXCL makes this fail if something takes the name again after the unlink, instead of
    // opening it. The descriptor-relative call stays in the checked folder even if its path is
    // renamed.
    file = UniqueFd(::openat(folder.fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0) return false;
    made = identity_of(st);
    return ::fchmod(file.get(), 0700) == 0;  // whatever the umask, the user may run it
  };

  HttpRequest request;
  // The hash covers the file as published, so a transfer encoding undone on the way would change
  // the bytes being checked.
  request.decode_content = false;
  request.on_response_head = [&](const HttpResponse& head) {
    status = head.status;
    // Stopping here skips the redirect's body. A 3xx reply without a location falls through to the
    // next test and ends as an HTTP error.
    if (status >= 300 && status <= 399 && !head.header("location").empty()) {
      location = head.header("location");
      return false;
    }
    if (status < 200 || status > 299) return false;  // an error page is never written
    auto length = head.header("content-length");
    // A length that does not parse counts as not stated, so the progress total falls back to the
    // manifest's size.
    has_stated = !length.empty() &&
                 std::from_chars(length.data(), length.data() + length.size(), stated).ec == std::errc();
    total = has_stated ? stated : expected_size;
    // A stream without end would otherwise fill the disk until the total time-out.
    if (has_stated && stated > max_bytes) {
      oversized = true;
      return false;
    }
    if (!create_file()) {
      open_error = system_error();
      return false;
    }
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    // `received` never exceeds `max_bytes`, so this subtraction cannot wrap, while adding the two
    // sizes could. With a bound of 100 and 90 received, a piece of 11 is refused before any of it
    // is written.
    if (piece.size() > max_bytes - received) {
      oversized = true;
      return false;
    }
    if (!write_all(file.get(), piece)) {
      write_error = system_error();
      return false;
    }
    received += piece.size();
    if (total != 0) {
      // Capped at 1 because a total taken from the manifest may be smaller than the real body; 300
      // of a supposed 200 bytes still shows 100.
      double fraction = std::min(static_cast<double>(received) / static_cast<double>(total), 1.0);
      int percent = static_cast<int>(fraction * 100.0);
      // An unset optional differs from every number, so the first piece always reports, even at 0
      // percent.
      if (percent != last_percent) {
        last_percent = percent;
        if (on_progress) on_progress(received, total, percent);
      }
    }
    return true;
  };

  request.url = url;
  for (int redirects = 0;; ++redirects) {
    // Runs for each hop, so a redirect cannot lead to another scheme.
    if (!is_web_url(request.url))
      return fail(fmt::format("网络请求失败：拒绝非 http/https 下载地址：{}", request.url));
    // Both are cleared for each hop; a location left from the previous reply would be followed
    // again.
    status = 0;
    location.reset();
    auto response = client.perform(request);
    // The reasons left by the callbacks are read before the response's own error, since they say
    // why the transfer was stopped.
    if (location) {
      // The counter equals the redirects already followed, so the permitted number are followed
      // and the next one fails.
      if (redirects == kMaxDownloadRedirects) return fail(fmt::format("网络请求失败：重定向超过 {} 次", kMaxDownloadRedirects));
      auto next = resolve_redirect(request.url, *location);
      if (!next) return fail(fmt::format("网络请求失败：无法识别的重定向地址 {}", *location));
      request.url = std::move(*next);
      continue;
    }
    if (open_error) return fail(fmt::format("写入本地临时文件失败：{}", *open_error));
    if (write_error) return fail(fmt::format("磁盘写入失败：{}", *write_error));
    if (oversized) return fail(fmt::format("安装包超过 {} 字节的下载上限，已停止下载", max_bytes));
    if (status != 0 && (status < 200 || status > 299)) return fail(fmt::format("HTTP {}", status));
    if (!response) {
      const std::string said = http_error_text(response.error(), "download_installer");
      // A status other than 0 means a reply head had arrived, so the transfer broke midway; with 0
      // no reply came at all.
      if (status != 0) return fail(fmt::format("下载中断：{}", said));
      return fail(fmt::format("网络请求失败：{}", said));
    }
    break;
  }
  if (!file) return fail("写入本地临时文件失败：未收到安装包");
  // Some file systems report a failed write only at close, so its result counts. The file must
  // also be closed for writing before the launch, as Linux refuses to execute a file that is open
  // for writing.
  if (::close(file.release()) != 0) return fail(fmt::format("磁盘写入失败：{}", system_error()));
  // A tiny body under a success status is more likely a notice page than an installer: 499,999
  // bytes fail, 500,000 pass.
  if (received < kMinInstallerBytes) return fail(fmt::format("安装包体积异常（仅 {} 字节）", received));
  return *made;
}

std::expected<std::string, std::string> sha256_of(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Err(std::string("SHA-256 不可用"));
  std::vector<char> buffer(1 << 16);
  for (off_t offset = 0;;) {
    // pread takes its own offset, so hashing starts at byte 0 wherever the descriptor stands and
    // leaves its position unmoved.
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(system_error());
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::expected<VerifiedInstaller, std::string> verify_installer(const UpdateFolder& folder, const InstallerPlan& plan,
                                                               FileIdentity downloaded) {
  const std::string replaced = "安装包在下载后被替换，已中止升级";
  VerifiedInstaller installer{folder.path / plan.file_name,
                              UniqueFd(::openat(folder.fd.get(), plan.file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC))};
  // An open that fails, whatever the cause, is reported as a replaced file, because the download
  // has just left one under this name.
  if (!installer.fd) return Err(replaced);
  struct stat st {};
  // Device and inode together name one file, so a different file put under the same name is
  // refused before any hashing.
  if (::fstat(installer.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || identity_of(st) != downloaded) return Err(replaced);
  // The manifest's size is not compared: a stale sizeBytes with the right hash is the release.
  auto digest = sha256_of(installer.fd.get());
  if (!digest || *digest != plan.sha256) return Err(std::string("安装包 SHA-256 校验未通过，已中止升级"));
  return installer;
}

std::expected<void, std::string> launch_installer(const VerifiedInstaller& installer) {
  // The kernel opens the descriptor's own file, whatever the folder holds by now; the
  // descriptor stays open in the child (dup2 onto itself clears close-on-exec) so a
  // script's interpreter can read the same file through it.
  const int fd = installer.fd.get();
  const std::string program = fmt::format("/proc/self/fd/{}", fd);
  // argv needs writable characters, hence the copy, which must live until the spawn call. It only
  // gives the process its visible name; `program` decides what runs.
  std::string name = installer.path.string();
  char* argv[] = {name.data(), nullptr};
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return Err(system_error(rc));
  posix_spawn_file_actions_adddup2(&actions, fd, fd);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error code and need not set errno, so the code is passed on
  // explicitly.
  if (rc != 0) return Err(system_error(rc));
  // The program does not wait for the installer, but its exit must still be collected.
  std::thread([pid] {
    int status = 0;
    // Until someone waits for it, an exited child stays as a zombie. A signal can interrupt the
    // wait, so it is repeated. The thread owns a copy of the pid because it outlives this
    // function.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace vl::updater
