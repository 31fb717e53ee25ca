#include "audio/downloader/download.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <strings.h>
#include <memory>
#include <optional>

#include "audio/downloader/extract.hpp"
#include "common/download_url.hpp"
#include "audio/downloader/model_location.hpp"
#include "common/curl_failure.hpp"
#include "common/curl_library.hpp"
#include "common/json.hpp"

namespace vl::downloader {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kAssumedTotal = 886000000;  // when the server states no length
constexpr std::string_view kStagingFolder = ".incoming";
constexpr std::string_view kReplacedFolder = ".replaced";
constexpr std::string_view kInstalledText = "✅ 本机 886MB SenseVoice FP32 离线满血底座已安装并激活";
// The check of a downloaded model learned nothing: the model stays installed, unloaded, and
// the next start or try checks it again from disk.
constexpr std::string_view kUncheckedText =
    "⚠️ 离线模型已下载并保留，但校验未能完成（检查进程被系统终止、内存不足或超时），暂未启用；"
    "下次启动或重试时将重新校验，无需重新下载";

struct CurlDeleter {
  void operator()(CURL* h) const { curl_api().easy_cleanup(h); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// One source's transfer into the temporary archive.
struct Attempt {
  const std::filesystem::path* archive = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  const ProgressSink* report = nullptr;
  long status = 0;
  std::optional<uint64_t> content_length;  // of the final response
  std::unique_ptr<std::FILE, FileCloser> file;
  uint64_t written = 0;
  uint64_t last_mib = 0;
  std::chrono::milliseconds stall_limit{0};
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
  // Why the transfer was stopped from our side.
  enum class Stop { none, http_status, create_failed, write_failed, cancelled, stalled } stop = Stop::none;
  std::string stop_detail;

  uint64_t total() const { return content_length ? std::max<uint64_t>(*content_length, 1) : kAssumedTotal; }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Attempt*>(user);
  a->last_byte = std::chrono::steady_clock::now();
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {  // a new response (after a redirect or 100 Continue)
    a->content_length.reset();
    auto space = line.find(' ');
    if (space != std::string_view::npos) a->status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
  } else if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
    auto value = std::string(line.substr(15));
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    if (errno == 0 && end != value.c_str()) a->content_length = n;
  }
  return size * count;
}

bool open_archive(Attempt& a) {
  std::FILE* f = std::fopen(a.archive->c_str(), "wb");
  if (!f) {
    a.stop = Attempt::Stop::create_failed;
    a.stop_detail = std::strerror(errno);
    return false;
  }
  a.file.reset(f);
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Attempt*>(user);
  const size_t n = size * count;
  a->last_byte = std::chrono::steady_clock::now();
  if (a->status >= 300 && a->status <= 399) return n;  // a redirect's own page is dropped
  if (a->status < 200 || a->status > 299) {
    a->stop = Attempt::Stop::http_status;  // an error page is never written
    return 0;
  }
  if (a->cancel->load()) {
    a->stop = Attempt::Stop::cancelled;
    return 0;
  }
  if (!a->file && !open_archive(*a)) return 0;
  if (std::fwrite(data, 1, n, a->file.get()) != n) {
    a->stop = Attempt::Stop::write_failed;
    a->stop_detail = std::strerror(errno);
    return 0;
  }
  a->written += n;
  if (uint64_t mib = a->written / kMiB; mib != a->last_mib) {
    a->last_mib = mib;
    auto step = download_progress(a->written, a->total());
    (*a->report)(step.fraction, step.text);
  }
  return n;
}

// Lets a cancellation end a transfer that is waiting for data, not only one that receives
// it, and gives up on a source that has sent nothing for the stall limit. curl calls this
// at least once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* a = static_cast<Attempt*>(user);
  if (a->cancel->load()) {
    a->stop = Attempt::Stop::cancelled;
    return 1;
  }
  if (std::chrono::steady_clock::now() - a->last_byte >= a->stall_limit) {
    a->stop = Attempt::Stop::stalled;
    return 1;
  }
  return 0;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_api().slist_free_all(l); }
};

// One GET of `url` into the attempt; a redirect's target is left in CURLINFO_REDIRECT_URL.
CURLcode fetch_once(CURL* h, const std::string& url, const DownloadPlan& plan, Attempt& a, char* errbuf,
                    curl_slist* headers) {
  curl_api().easy_reset(h);
  errbuf[0] = '\0';
  a.status = 0;
  a.content_length.reset();
  a.last_byte = std::chrono::steady_clock::now();
  curl_api().easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_api().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_api().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed by hand so that every hop passes the same address rule.
  curl_api().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_api().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The archive as stored: nothing decoded, so the stated length counts the bytes written.
  curl_api().easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_api().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(plan.connect_timeout.count()));
  curl_api().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(plan.total_timeout.count()));
  curl_api().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_api().easy_setopt(h, CURLOPT_HEADERDATA, &a);
  curl_api().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_api().easy_setopt(h, CURLOPT_WRITEDATA, &a);
  curl_api().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_api().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_api().easy_setopt(h, CURLOPT_XFERINFODATA, &a);
  return curl_api().easy_perform(h);
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (!ec) return;
  // A folder its owner may not list or change (an earlier unpacking kept an archive's mode
  // 000) is opened up to its owner first, so the staging folder never outlives a failure.
  const auto owner_all = std::filesystem::perms::owner_all;
  std::filesystem::permissions(path, owner_all, std::filesystem::perm_options::add, ec);
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec); !ec && it != decltype(it)(); it.increment(ec)) {
    if (!it->is_symlink(ec) && it->is_directory(ec))
      std::filesystem::permissions(it->path(), owner_all, std::filesystem::perm_options::add, ec);
    ec.clear();
  }
  std::filesystem::remove_all(path, ec);
}

enum class AttemptResult { ok, failed, cancelled, fatal };

AttemptResult attempt_source(CURL* h, const std::string& url, const DownloadPlan& plan, Attempt& a,
                             std::string& last_error, std::string& fatal_text) {
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistFree> headers(curl_api().slist_append(nullptr, "Accept-Encoding: identity"));
  a.stall_limit = plan.stall_timeout;
  std::string current = url;
  CURLcode rc = CURLE_OK;
  for (int redirects = 0;; ++redirects) {
    if (!is_allowed_download_url(current)) {
      last_error = "拒绝非 https 下载地址：" + clip_outside_text(current, kMaxQuotedTextBytes);
      return AttemptResult::failed;
    }
    rc = fetch_once(h, current, plan, a, errbuf, headers.get());
    char* next = nullptr;
    if (rc != CURLE_OK || a.status < 300 || a.status > 399 || curl_api().easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) != CURLE_OK ||
        next == nullptr) {
      break;
    }
    if (redirects == kMaxDownloadRedirects) {
      last_error = fmt::format("重定向超过 {} 次", kMaxDownloadRedirects);
      return AttemptResult::failed;
    }
    current = next;
  }
  const auto drop_file = [&] {
    a.file.reset();
    remove_quietly(*a.archive);
  };
  if (a.stop == Attempt::Stop::cancelled) {
    drop_file();
    return AttemptResult::cancelled;
  }
  if (a.stop == Attempt::Stop::create_failed) {
    fatal_text = "无法写入临时压缩包：" + a.stop_detail;
    return AttemptResult::fatal;
  }
  if (a.stop == Attempt::Stop::stalled) {
    drop_file();
    last_error = fmt::format("下载停滞：{:g} 秒内未收到任何数据", std::chrono::duration<double>(plan.stall_timeout).count());
    return AttemptResult::failed;
  }
  if (a.stop == Attempt::Stop::write_failed) {
    drop_file();
    last_error = "写入磁盘失败：" + a.stop_detail;
    return AttemptResult::failed;
  }
  if (a.stop == Attempt::Stop::http_status || (rc == CURLE_OK && (a.status < 200 || a.status > 299))) {
    drop_file();
    last_error = fmt::format("HTTP {}", a.status);
    return AttemptResult::failed;
  }
  if (rc != CURLE_OK) {
    auto failure = describe_curl_failure(h, rc, errbuf, current);
    spdlog::info("download_offline_model: {}", failure.detail);
    drop_file();
    last_error = std::move(failure.text);
    return AttemptResult::failed;
  }
  if (!a.file && !open_archive(a)) {  // an empty body still makes an (empty) archive
    fatal_text = "无法写入临时压缩包：" + a.stop_detail;
    return AttemptResult::fatal;
  }
  if (std::fflush(a.file.get()) != 0) {
    last_error = std::string("写入磁盘失败：") + std::strerror(errno);
    drop_file();
    return AttemptResult::failed;
  }
  a.file.reset();
  if (a.content_length && a.written != *a.content_length) {
    remove_quietly(*a.archive);
    last_error = fmt::format("下载不完整：收到 {} / {} 字节", a.written, *a.content_length);
    return AttemptResult::failed;
  }
  return AttemptResult::ok;
}

// Moves the staged model folder over the installed one; the old one is removed only after.
std::expected<void, std::string> install_staged(const std::filesystem::path& staged, const std::filesystem::path& target,
                                                const std::filesystem::path& replaced) {
  std::error_code ec;
  remove_quietly(replaced);
  const bool had_old = std::filesystem::exists(target, ec);
  if (had_old) {
    std::filesystem::rename(target, replaced, ec);
    if (ec) return std::unexpected(ec.message());
  }
  std::filesystem::rename(staged, target, ec);
  if (ec) {
    std::error_code back;
    if (had_old) std::filesystem::rename(replaced, target, back);
    return std::unexpected(ec.message());
  }
  remove_quietly(replaced);
  return {};
}

}  // namespace

std::vector<std::string> default_model_sources() {
  const std::string upstream =
      "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/"
      "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2025-09-09.tar.bz2";
  return {upstream, "https://ghfast.top/" + upstream};
}

ProgressStep download_progress(uint64_t written, uint64_t total) {
  const uint64_t mib = written / kMiB;
  const double fraction = std::clamp(static_cast<double>(written) / static_cast<double>(total), 0.01, 0.94);
  const uint64_t shown_total = std::max(total / kMiB, mib);
  const int percent = static_cast<int>(100.0 * fraction);
  return {fraction, fmt::format("正在下载离线满血包 {} / {} MB ({}%)", mib, shown_total, percent)};
}

DownloadOutcome download_offline_model_blocking(const DownloadPlan& plan, const ProgressSink& report,
                                                const std::atomic<bool>& cancel) {
  std::error_code ec;
  std::filesystem::create_directories(plan.models, ec);
  if (ec) return {false, "无法创建模型目录：" + ec.message()};
  const auto archive = plan.models / kDownloadArchiveName;

  // A model downloaded before (one whose check learned nothing is kept) is checked first:
  // only a missing or broken one is fetched again.
  if (plan.validate) {
    if (auto installed = find_sense_voice_model(plan.models); installed && installed->is_fp32) {
      report(0.96, "正在校验已下载的离线满血模型…");
      switch (plan.validate(*installed)) {
        case sense_voice::ModelVerdict::usable:
          report(1.0, "离线满血底座安装完成");
          return {true, std::string(kInstalledText)};
        case sense_voice::ModelVerdict::unknown: return {false, std::string(kUncheckedText)};
        case sense_voice::ModelVerdict::broken:
          spdlog::info("download_offline_model: the installed model is broken; it is downloaded again");
          break;
      }
    }
  }

  std::unique_ptr<CURL, CurlDeleter> curl(curl_library() ? curl_api().easy_init() : nullptr);
  if (!curl) return {false, "初始化下载器失败：网络组件无法启动"};

  std::string last_error;
  bool downloaded = false;
  for (size_t i = 0; i < plan.sources.size() && !downloaded; ++i) {
    if (cancel.load()) {
      remove_quietly(archive);
      return {false, std::string(kCancelledText)};
    }
    report(0.01, i == 0 ? "连接官方源下载 886MB 无损模型…" : "已自动切换国内加速镜像下载…");
    Attempt attempt;
    attempt.archive = &archive;
    attempt.cancel = &cancel;
    attempt.report = &report;
    std::string fatal_text;
    switch (attempt_source(curl.get(), plan.sources[i], plan, attempt, last_error, fatal_text)) {
      case AttemptResult::ok:
        downloaded = true;
        break;
      case AttemptResult::cancelled:
        return {false, std::string(kCancelledText)};
      case AttemptResult::fatal:
        return {false, fatal_text};
      case AttemptResult::failed:
        spdlog::info("download_offline_model: source {} failed: {}", i + 1, last_error);
        break;
    }
  }
  if (!downloaded) return {false, "❌ 离线模型下载失败：" + last_error};

  report(0.96, "下载完成，正在纯原生解压 886MB 无损权重…");
  const auto staging = plan.models / kStagingFolder;
  remove_quietly(staging);
  auto unpacked = extract_model_archive_blocking(archive, staging);
  remove_quietly(archive);
  if (!unpacked) {
    remove_quietly(staging);
    return {false, unpacked.error()};
  }
  const auto staged = staging / kFp32ModelFolder;
  sense_voice::SenseVoiceModelFiles files{staged / "model.onnx", staged / "tokens.txt", true};
  if (!std::filesystem::exists(files.model, ec)) {
    remove_quietly(staging);
    return {false, "❌ 解压完成但未找到 model.onnx 权重文件"};
  }
  const auto verdict = plan.validate ? plan.validate(files) : sense_voice::ModelVerdict::usable;
  if (verdict == sense_voice::ModelVerdict::broken) {
    remove_quietly(staging);
    return {false, "❌ 离线模型校验失败：下载的模型无法加载，原有模型未改动"};
  }
  auto installed = install_staged(staged, plan.models / kFp32ModelFolder, plan.models / kReplacedFolder);
  remove_quietly(staging);
  if (!installed) return {false, "❌ 离线模型安装失败：" + installed.error()};
  // A model placed where another account could change it is never loaded, so the
  // installation only counts once the recogniser would take this FP32 model, not an int8
  // one that stays usable beside a refused FP32 folder.
  if (auto found = find_sense_voice_model(plan.models); !found || !found->is_fp32) {
    auto refusal = fp32_model_refusal(plan.models);
    return {false, refusal.empty() ? std::string("❌ 离线模型安装后未能找到可用的模型文件") : "❌ " + refusal};
  }
  // Installed over the old one, which the first step found missing or broken: 886 MB are
  // never fetched again only because a check was killed or took too long.
  if (verdict == sense_voice::ModelVerdict::unknown) return {false, std::string(kUncheckedText)};
  report(1.0, "离线满血底座安装完成");
  return {true, std::string(kInstalledText)};
}

}  // namespace vl::downloader
