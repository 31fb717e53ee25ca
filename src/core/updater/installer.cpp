#include "core/updater/installer.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "core/lexicon/text_util.hpp"

extern char** environ;

namespace vl::updater {
namespace {

using Err = std::unexpected<std::string>;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]" || host == "::1";
}

}  // namespace

std::string installer_file_name(const WindowsReleaseAsset& asset, std::string_view tag) {
  std::string_view name = lexicon::trim_white_space(asset.file_name);
  bool bare = !name.empty() && name != "." && name != ".." && !name.starts_with('.') &&
              name.find_first_of("/\\:") == std::string_view::npos &&
              std::ranges::none_of(name, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  if (bare) return std::string(name);
  return fmt::format("Vocalith-{}-Windows-x64-setup.exe", tag);
}

bool is_allowed_download_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  std::string scheme = lower_ascii(parsed->scheme());
  if (parsed->encoded_host().empty()) return false;
  if (scheme == "https") return true;
  return scheme == "http" && is_loopback_host(parsed->encoded_host());
}

std::expected<InstallerPlan, std::string> plan_installer(const AppVersionManifest& manifest,
                                                         const std::filesystem::path& temp_dir) {
  if (!manifest.windows) return Err(std::string("更新清单中未包含 Windows 安装包"));
  const auto& asset = *manifest.windows;
  InstallerPlan plan;
  for (const auto& candidate : {asset.setup_url, asset.fallback_setup_url}) {
    std::string_view url = lexicon::trim_white_space(candidate);
    // A plain-http installer could be swapped on the way; it is never fetched.
    if (!url.empty() && is_allowed_download_url(url)) plan.urls.emplace_back(url);
  }
  if (plan.urls.empty()) return Err(std::string("Windows 安装包下载地址无效"));
  // Without a hash nothing proves the file is the release: it is never started.
  plan.sha256 = lower_ascii(lexicon::trim_white_space(asset.sha256));
  if (!is_hex_digest(plan.sha256)) return Err(std::string("更新清单缺少有效的 SHA-256 校验值，已中止升级"));
  plan.expected_size = asset.size_bytes;
  plan.path = temp_dir / kUpdateFolderName / installer_file_name(asset, manifest.tag);
  return plan;
}

std::expected<void, std::string> download_installer(const HttpClient& client, const std::string& url,
                                                     const std::filesystem::path& path, std::uint64_t expected_size,
                                                     const DownloadProgress& on_progress) {
  std::ofstream file;
  std::optional<std::string> open_error, write_error;
  std::uint64_t received = 0, total = 0, stated = 0;
  bool has_stated = false;
  std::optional<int> last_percent;
  long status = 0;

  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    if (file.is_open()) file.close();
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return Err(std::move(text));
  };

  HttpRequest request;
  request.url = url;
  request.on_response_head = [&](const HttpResponse& head) {
    status = head.status;
    if (status < 200 || status > 299) return false;  // an error page is never written
    auto length = head.header("content-length");
    has_stated = !length.empty() &&
                 std::from_chars(length.data(), length.data() + length.size(), stated).ec == std::errc();
    total = has_stated ? stated : expected_size;
    file.open(path, std::ios::binary | std::ios::trunc);
    if (!file) {
      open_error = std::strerror(errno);
      return false;
    }
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    if (!file.write(piece.data(), static_cast<std::streamsize>(piece.size()))) {
      write_error = std::strerror(errno);
      return false;
    }
    received += piece.size();
    if (total != 0) {
      double fraction = std::min(static_cast<double>(received) / static_cast<double>(total), 1.0);
      int percent = static_cast<int>(fraction * 100.0);
      if (percent != last_percent) {
        last_percent = percent;
        if (on_progress) on_progress(received, total, percent);
      }
    }
    return true;
  };

  auto response = client.perform(request);
  if (open_error) return fail(fmt::format("写入本地临时文件失败：{}", *open_error));
  if (write_error) return fail(fmt::format("磁盘写入失败：{}", *write_error));
  if (status != 0 && (status < 200 || status > 299)) return fail(fmt::format("HTTP {}", status));
  if (!response) {
    if (status != 0) return fail(fmt::format("下载中断：{}", response.error().message));
    return fail(fmt::format("网络请求失败：{}", response.error().message));
  }
  file.close();
  if (!file) return fail(fmt::format("磁盘写入失败：{}", std::strerror(errno)));
  // A connection closed early can look like a finished body; the stated length tells.
  if (has_stated && received != stated) return fail(fmt::format("下载中断：仅收到 {} / {} 字节", received, stated));
  if (received < kMinInstallerBytes) return fail(fmt::format("安装包体积异常（仅 {} 字节）", received));
  return {};
}

std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(std::string(std::strerror(errno)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Err(std::string("SHA-256 不可用"));
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return Err(std::string(std::strerror(errno)));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::expected<void, std::string> verify_installer(const std::filesystem::path& path, const InstallerPlan& plan) {
  auto reject = [&](std::string text) -> std::expected<void, std::string> {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return Err(std::move(text));
  };
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return reject(fmt::format("安装包 SHA-256 校验未通过，已中止升级"));
  if (plan.expected_size != 0 && size != plan.expected_size)
    return reject(fmt::format("安装包大小与更新清单不符（{} / {} 字节），已中止升级", size, plan.expected_size));
  auto digest = sha256_file(path);
  if (!digest || *digest != plan.sha256) return reject(std::string("安装包 SHA-256 校验未通过，已中止升级"));
  return {};
}

std::expected<void, std::string> launch_installer(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::owner_exec | std::filesystem::perms::owner_read,
                               std::filesystem::perm_options::add, ec);
  if (ec) return Err(ec.message());
  std::string program = path.string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return Err(std::string(std::strerror(rc)));
  // The program does not wait for the installer, but its exit must still be collected.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace vl::updater
