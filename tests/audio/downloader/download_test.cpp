/*
 * Drives the blocking model download against a mock HTTP server and judges it by the outcome text,
 * the progress reports and what is left on disk. The fixture builds a small real archive and a
 * plan with two sources; the tests set the server's answers, adjust the plan and call run().
 * Reports, the cancel flag and the server's request count carry over from one run() to the next
 * within a test, so a test with several runs clears them or compares against an earlier count
 * where that matters. The closing test needs no server and checks the progress arithmetic alone.
 */
#include "audio/downloader/download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "audio/downloader/archive_maker.hpp"
#include "audio/downloader/model_location.hpp"
#include "audio/downloader/small_disk.hpp"
#include "audio/sense_voice/test_model.hpp"
#include "support/mock_http_server.hpp"

namespace vl::downloader {
namespace {

using namespace std::chrono_literals;
using namespace vl::test;



// Holds what one download needs. The callback given to the downloader writes into `reports` and
// may set `cancel`, which the same download reads, so a test can cancel from inside a running
// transfer.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string folder(kFp32ModelFolder);
    const auto file = scratch.path / "model.tar.bz2";
    // Noise does not compress, so the archive stays a little over 3 MiB and the transfer is long
    // enough to report whole megabytes on the way.
    ASSERT_TRUE(write_tar_bz2(file, {tar_dir(folder), tar_file(folder + "/model.onnx", noise(3 << 20)),
                                     tar_file(folder + "/tokens.txt", "<blk> 0\n")}));
    archive = slurp(file);
    plan.models = scratch.path / "Models";
    // The order matters: the second address is tried only after the first one failed.
    plan.sources = {server.base_url() + "/upstream/model.tar.bz2", server.base_url() + "/mirror/model.tar.bz2"};
    plan.total_timeout = 10s;
  }
  // Blocks until the download has ended, so the tests can look at `reports` afterwards without
  // taking the mutex.
  DownloadOutcome run() {
    return download_offline_model_blocking(
        plan,
        [this](double progress, const std::string& text) {
          std::lock_guard lock(mutex);
          reports.emplace_back(progress, text);
          // The connecting message starts differently, so the flag is set only once the transfer
          // itself has reported progress.
          if (cancel_after_progress && text.starts_with("正在下载")) cancel = true;
        },
        cancel);
  }
  // Matches a whole report text, not a prefix. It reads `reports` without the lock, so call it
  // only after run() has returned.
  bool reported(const std::string& text) {
    for (const auto& [progress, t] : reports)
      if (t == text) return true;
    return false;
  }
  // True when the downloaded archive or the .incoming folder is still in the models folder; a
  // finished run must leave neither, whether it succeeded or failed.
  bool leftovers() {
    return std::filesystem::exists(plan.models / kDownloadArchiveName) || std::filesystem::exists(plan.models / ".incoming");
  }

  MockHttpServer server;
  ScratchDir scratch{"download"};
  std::string archive;
  DownloadPlan plan;
  std::atomic<bool> cancel{false};
  bool cancel_after_progress = false;
  std::mutex mutex;
  std::vector<std::pair<double, std::string>> reports;
};

TEST_F(Download, InstallsFromTheFirstSourceWithProgress) {
  server.on("GET", "/upstream/model.tar.bz2", {MockResponse{.status = 200, .body = archive}});
  auto outcome = run();
  EXPECT_TRUE(outcome.success) << outcome.text;
  EXPECT_EQ(outcome.text, "✅ 本机 886MB SenseVoice FP32 离线满血底座已安装并激活");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().second, "连接官方源下载 886MB 无损模型…");
  const uint64_t total_mib = archive.size() >> 20;
  // The total is the archive's size rounded down to whole MiB, here 3, so the text looked for
  // begins with "1 / 3 MB (" after the label.
  const std::string first = "正在下载离线满血包 1 / " + std::to_string(total_mib) + " MB (";
  EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [&](const auto& r) { return r.second.starts_with(first); }));
  EXPECT_TRUE(reported("下载完成，正在纯原生解压 886MB 无损权重…"));
  EXPECT_EQ(reports.back(), std::make_pair(1.0, std::string("离线满血底座安装完成")));
  // Progress may stand still but must not go back, also across the change from downloading to
  // unpacking.
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first);
  ASSERT_TRUE(find_sense_voice_model(plan.models));
  EXPECT_EQ(std::filesystem::file_size(find_sense_voice_model(plan.models)->model), 3u << 20);
  EXPECT_FALSE(leftovers());
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
}

// Three ways for the first source to fail: an error status, a body shorter than announced, and a
// transfer that stops moving. Each must lead to the mirror and end in a complete installation.
TEST_F(Download, TriesTheMirrorAfterAFailedSource) {
  struct Case {
    const char* name;
    MockResponse upstream;
    std::chrono::milliseconds timeout;
  } cases[] = {
      {"404", MockResponse::text(404, "not here"), 10s},
      {"truncated body", MockResponse{.status = 200, .body = archive, .end = MockResponse::End::close_early}, 10s},
      // The whole-transfer limit is per source, so it also bounds the mirror's 3 MB: long
      // enough for a busy two-core machine to fetch them.
      {"stalled server", MockResponse{.status = 200, .body = archive, .end = MockResponse::End::stall}, 3s},
  };
  for (const auto& c : cases) {
    // A server of its own for each case keeps the answers of one case out of the next; the plan's
    // addresses have to be pointed at it.
    MockHttpServer local;
    local.on("GET", "/upstream/model.tar.bz2", {c.upstream});
    local.on("GET", "/mirror/model.tar.bz2", {MockResponse{.status = 200, .body = archive}});
    plan.sources = {local.base_url() + "/upstream/model.tar.bz2", local.base_url() + "/mirror/model.tar.bz2"};
    plan.total_timeout = c.timeout;
    // Without this, the model installed by the previous case would satisfy the search below even
    // if this case installed nothing.
    std::filesystem::remove_all(plan.models);
    reports.clear();
    auto outcome = run();
    EXPECT_TRUE(outcome.success) << c.name << ": " << outcome.text;
    EXPECT_TRUE(reported("已自动切换国内加速镜像下载…")) << c.name;
    EXPECT_TRUE(find_sense_voice_model(plan.models)) << c.name;
    EXPECT_FALSE(leftovers()) << c.name;
  }
}

// With both sources failing, the user is told the last error: the 503 of the mirror, not the 404
// that came first.
TEST_F(Download, FailsWithTheLastSourcesErrorAndKeepsNothing) {
  server.on("GET", "/upstream/model.tar.bz2", {MockResponse::text(404, "")});
  server.on("GET", "/mirror/model.tar.bz2", {MockResponse::text(503, "busy")});
  auto outcome = run();
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.text, "❌ 离线模型下载失败：HTTP 503");
  EXPECT_FALSE(leftovers());

  // A body cut short on the only source.
  plan.sources = {server.base_url() + "/short"};
  // This status is 200, so only the missing bytes can make the run fail; with a single source
  // there is no mirror to hide it.
  server.on("GET", "/short", {MockResponse{.status = 200, .body = archive, .end = MockResponse::End::close_early}});
  outcome = run();
  EXPECT_FALSE(outcome.success);
  EXPECT_TRUE(outcome.text.starts_with("❌ 离线模型下载失败：")) << outcome.text;
  EXPECT_FALSE(leftovers());
}

// One plain http and one ftp address, both refused. Names under .invalid never resolve, so no real
// host is contacted whatever happens.
TEST_F(Download, OnlyHttpsLeavesTheMachine) {
  plan.sources = {"http://example.invalid/model.tar.bz2", "ftp://example.invalid/model.tar.bz2"};
  auto outcome = run();
  EXPECT_FALSE(outcome.success);
  EXPECT_TRUE(outcome.text.starts_with("❌ 离线模型下载失败：")) << outcome.text;
  EXPECT_FALSE(leftovers());
}

TEST_F(Download, CancellationStopsTheTransferAndDeletesTheFile) {
  std::vector<MockChunk> chunks;
  // 40 chunks of 512 KiB make 20 MiB, spread over more than a second by the pauses, so the
  // transfer is still under way when the first progress report sets the cancel flag.
  for (int i = 0; i < 40; ++i) chunks.push_back({noise(512 << 10), 30ms});
  server.on("GET", "/upstream/model.tar.bz2", {MockResponse{.status = 200, .chunks = chunks}});
  cancel_after_progress = true;
  auto outcome = run();
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.text, kCancelledText);
  EXPECT_FALSE(leftovers());
  EXPECT_EQ(server.request_count(), 1u);  // the mirror is not tried

  // Cancelled before the first source: nothing is requested.
  reports.clear();
  // The count below stays at 1, the request of the first run: a flag that is already set stops the
  // download before it connects.
  cancel = true;
  outcome = run();
  EXPECT_EQ(outcome.text, kCancelledText);
  EXPECT_EQ(server.request_count(), 1u);
}

// The downloaded model is checked while it is still outside the installed folder, so a refused one
// can be dropped without touching the installed one. Three outcomes are covered: refused, check
// without a result, and an archive that lacks the model folder.
TEST_F(Download, AModelThatFailsItsCheckNeverReplacesTheInstalledOne) {
  const auto installed = plan.models / kFp32ModelFolder;
  const auto install_working = [&] {
    std::filesystem::create_directories(installed);
    std::ofstream(installed / "model.onnx", std::ios::trunc) << "working model";
    std::ofstream(installed / "tokens.txt", std::ios::trunc) << "<blk> 0\n";
  };
  server.on("GET", "/upstream/model.tar.bz2", {MockResponse{.status = 200, .body = archive}});

  struct Case {
    sense_voice::ModelVerdict verdict;  // of the downloaded model
    std::string text_start;
    std::string installed_after;
  };
  // noise() starts from a fixed seed, so calling it again with the same size gives exactly the
  // bytes packed by SetUp; that proves the downloaded model took the installed one's place.
  const Case cases[] = {
      {sense_voice::ModelVerdict::broken, "❌ 离线模型校验失败", "working model"},
      // The check learned nothing (killed, out of memory, too slow): never told as unloadable,
      // and what was downloaded stays installed to be checked again without downloading.
      {sense_voice::ModelVerdict::unknown, "⚠️ 离线模型已下载并保留，但校验未能完成", noise(3 << 20)},
  };
  DownloadOutcome outcome;
  for (const auto& c : cases) {
    // Needed in each round, because the round before may have replaced the model.
    install_working();
    // The installed model goes first: only once its check refuses it is anything fetched.
    plan.validate = [&](const sense_voice::SenseVoiceModelFiles& files) {
      // The folder tells the two checks apart: the installed model is always refused, which makes
      // the download go ahead, and the model from the archive gets the verdict of the case.
      return files.model.parent_path() == installed ? sense_voice::ModelVerdict::broken : c.verdict;
    };
    outcome = run();
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.text.starts_with(c.text_start)) << outcome.text;
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print up to 3 MiB of binary data on a
    // mismatch.
    EXPECT_TRUE(slurp(installed / "model.onnx") == c.installed_after) << outcome.text;
    EXPECT_FALSE(leftovers());
    EXPECT_FALSE(reported("离线满血底座安装完成"));
  }
  // The last case left the downloaded noise in place, so the small model is written back before
  // the next part relies on its content.
  install_working();

  // An archive without the model folder: the installed model stays as well.
  std::filesystem::path other = scratch.path / "other.tar.bz2";
  ASSERT_TRUE(write_tar_bz2(other, {tar_file("something-else/model.onnx", "x")}));
  server.on("GET", "/other", {MockResponse{.status = 200, .body = slurp(other)}});
  plan.sources = {server.base_url() + "/other"};
  // With no check set, the installed model does not hold up the download, so the archive really is
  // fetched and unpacked.
  plan.validate = nullptr;
  outcome = run();
  EXPECT_EQ(outcome.text, "❌ 解压完成但未找到 model.onnx 权重文件");
  EXPECT_EQ(slurp(installed / "model.onnx"), "working model");

  // A good one replaces it whole.
  plan.sources = {server.base_url() + "/upstream/model.tar.bz2"};
  outcome = run();
  EXPECT_TRUE(outcome.success) << outcome.text;
  // 3 MiB is the size of the packed model, against a few bytes for the one written by
  // install_working().
  EXPECT_EQ(std::filesystem::file_size(installed / "model.onnx"), 3u << 20);
}

// An FP32 model already installed (a download whose check learned nothing keeps it) is
// checked before anything is fetched: only a broken one is downloaded again.
TEST_F(Download, AnInstalledModelIsCheckedBeforeAnythingIsFetched) {
  // The verdict on the installed model decides whether the network is used at all: usable ends in
  // success, unknown ends in a warning, and both make no request.
  const auto installed = plan.models / kFp32ModelFolder;
  server.on("GET", "/upstream/model.tar.bz2", {MockResponse{.status = 200, .body = archive}});
  struct Case {
    const char* name;
    sense_voice::ModelVerdict installed_verdict;
    bool success;
    std::string text_start;
    size_t requests;
  };
  const Case cases[] = {
      {"usable", sense_voice::ModelVerdict::usable, true, "✅ 本机 886MB SenseVoice FP32 离线满血底座已安装并激活", 0},
      {"check learned nothing again", sense_voice::ModelVerdict::unknown, false, "⚠️ 离线模型已下载并保留", 0},
      {"broken", sense_voice::ModelVerdict::broken, true, "✅", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from the same folder; the broken case replaces the kept model with the
    // downloaded one.
    std::filesystem::remove_all(plan.models);
    std::filesystem::create_directories(installed);
    std::ofstream(installed / "model.onnx") << "kept model";
    std::ofstream(installed / "tokens.txt") << "<blk> 0\n";
    // The server counts requests over the whole test, so each case looks at the difference.
    const size_t before = server.request_count();
    int checks = 0;
    plan.validate = [&](const sense_voice::SenseVoiceModelFiles& files) {
      ++checks;
      return files.model.parent_path() == installed ? c.installed_verdict : sense_voice::ModelVerdict::usable;
    };
    auto outcome = run();
    EXPECT_EQ(outcome.success, c.success);
    EXPECT_TRUE(outcome.text.starts_with(c.text_start)) << outcome.text;
    EXPECT_EQ(server.request_count() - before, c.requests);
    // One check when the installed model settles the matter; two when it is broken, the second
    // being for the model just downloaded.
    EXPECT_EQ(checks, c.requests == 0 ? 1 : 2);
  }
}

// The archive is asked for as stored, and bytes labelled with a content coding are kept as
// they came, so the stated length is compared with what was written.
TEST_F(Download, AModelThatWillNotBeLoadedIsNotReportedInstalled) {
  // Model files open to all, as an archive's modes come out under a umask of 000.
  const std::string folder(kFp32ModelFolder);
  const auto open_files = scratch.path / "open-files.tar.bz2";
  ASSERT_TRUE(write_tar_bz2(open_files, {tar_dir(folder), {TarEntry::Kind::file, folder + "/model.onnx", noise(1 << 20), 0666},
                                         {TarEntry::Kind::file, folder + "/tokens.txt", "<blk> 0\n", 0666}}));
  struct Case {
    const char* name;
    std::string body;
    std::function<void(const std::filesystem::path& models)> prepare;
    std::string writable;  // the entry the refusal names as writable by others
    // 022 takes the write bit for group and others from a file packed as 0666, leaving 0644. The
    // second case uses 0, so 0666 stays as it is and the model file itself becomes the entry that
    // is refused.
    mode_t umask = 022;
  };
  const Case cases[] = {
      // A Models folder any account may write to: the recogniser refuses what lands there.
      {"Models folder open to all", archive,
       [](const auto& models) {
         std::filesystem::create_directories(models);
         std::filesystem::permissions(models, std::filesystem::perms::all);
       },
       plan.models.string()},
      // The int8 model beside it stays usable, and is what the recogniser would load.
      {"model files open to all, int8 model usable", slurp(open_files),
       [](const auto& models) {
         std::filesystem::create_directories(models / kInt8ModelFolder);
         std::ofstream(models / kInt8ModelFolder / "model.int8.onnx") << "int8";
         std::ofstream(models / kInt8ModelFolder / "tokens.txt") << "<blk> 0\n";
       },
       (plan.models / kFp32ModelFolder / "model.onnx").string(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(plan.models);
    reports.clear();
    // Runs before the umask is changed, so in the second case the Models folder keeps its usual
    // mode and is not what the refusal names.
    c.prepare(plan.models);
    server.on("GET", "/upstream/model.tar.bz2", {MockResponse{.status = 200, .body = c.body}});
    // The umask belongs to the whole process, so it is put back as soon as the run ends and before
    // anything else is created.
    const mode_t before = ::umask(c.umask);
    auto outcome = run();
    ::umask(before);
    EXPECT_FALSE(outcome.success);
    // The refusal names the FP32 folder in both cases: a usable int8 model beside it must not turn
    // the result into a success.
    EXPECT_TRUE(outcome.text.starts_with("❌ 已拒绝加载「" + (plan.models / kFp32ModelFolder).string() + "」"))
        << outcome.text;
    EXPECT_NE(outcome.text.find(c.writable + " 可被其他用户写入"), std::string::npos) << outcome.text;
    EXPECT_FALSE(reported("离线满血底座安装完成"));
  }
}

// The answer claims to be gzip while its body is plain tar.bz2. A client that tried to undo that
// coding would fail or store other bytes, so success shows the body was written as it came.
TEST_F(Download, AsksForTheArchiveAsStored) {
  MockResponse labelled{.status = 200, .headers = {{"Content-Encoding", "gzip"}}, .body = archive};
  server.on("GET", "/upstream/model.tar.bz2", {labelled});
  auto outcome = run();
  EXPECT_TRUE(outcome.success) << outcome.text;
  EXPECT_EQ(server.requests().at(0).header("accept-encoding"), "identity");
}

TEST_F(Download, FollowsRedirectsOnlyToAllowedAddressesAndOnlySoFar) {
  auto hop = [](std::string to) { return MockResponse{.status = 302, .headers = {{"Location", std::move(to)}}}; };
  // Builds a chain from /r1 to /r7, each address pointing at the next. Starting at /r2 takes five
  // hops to the archive, starting at /r1 takes six, one over the limit.
  for (int i = 1; i <= 6; ++i) server.on("GET", "/r" + std::to_string(i), {hop("/r" + std::to_string(i + 1))});
  server.on("GET", "/r7", {MockResponse{.status = 200, .body = archive}});
  server.on("GET", "/to-plain-http", {hop("http://downloads.example/model.tar.bz2")});
  server.on("GET", "/upstream/model.tar.bz2", {MockResponse{.status = 200, .body = archive}});
  struct Case {
    const char* name;
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {"five hops are followed", "/r2", "✅ 本机 886MB SenseVoice FP32 离线满血底座已安装并激活"},
      {"a relative target", "/x/to-relative", "✅ 本机 886MB SenseVoice FP32 离线满血底座已安装并激活"},
      {"a sixth hop is not", "/r1", "❌ 离线模型下载失败：重定向超过 5 次"},
      {"plain http to a name is refused", "/to-plain-http",
       "❌ 离线模型下载失败：拒绝非 https 下载地址：http://downloads.example/model.tar.bz2"},
  };
  // Resolved against /x/to-relative, the two dots leave the /x folder and give
  // /upstream/model.tar.bz2.
  server.on("GET", "/x/to-relative", {hop("../upstream/model.tar.bz2")});
  for (const auto& c : cases) {
    // A single source, so the outcome carries that source's own error and no mirror can cover it.
    plan.sources = {server.base_url() + c.path};
    std::filesystem::remove_all(plan.models);
    auto outcome = run();
    EXPECT_EQ(outcome.text, c.text) << c.name;
    EXPECT_FALSE(leftovers()) << c.name;
  }
}

TEST_F(Download, ASilentSourceIsLeftAfterTheStallLimit) {
  // The second chunk has a pause of 30 s: far over the 500 ms stall limit set below, yet well
  // within the total of 60 s.
  std::vector<MockChunk> stalls{{noise(64 << 10)}, {noise(64 << 10), 30s}};
  server.on("GET", "/upstream/model.tar.bz2", {MockResponse{.status = 200, .chunks = stalls}});
  server.on("GET", "/mirror/model.tar.bz2", {MockResponse{.status = 200, .body = archive}});
  plan.stall_timeout = 500ms;
  plan.total_timeout = 60s;  // only the stall rule can end the first source in time

  // Run without the mirror first, because the stall message shows only when no other source
  // succeeds.
  plan.sources = {server.base_url() + "/upstream/model.tar.bz2"};
  auto outcome = run();
  EXPECT_EQ(outcome.text, "❌ 离线模型下载失败：下载停滞：0.5 秒内未收到任何数据");
  EXPECT_FALSE(leftovers());

  plan.sources.push_back(server.base_url() + "/mirror/model.tar.bz2");
  outcome = run();
  EXPECT_TRUE(outcome.success) << outcome.text;
  EXPECT_TRUE(reported("已自动切换国内加速镜像下载…"));
}

// The models folder lies on the small disk, so the archive and the unpacked files compete for its
// space. The failure must come from unpacking and leave the installed model readable.
TEST_F(Download, AFullDiskKeepsTheInstalledModel) {
  SmallDisk disk(scratch.path / "small");
  plan.models = disk.path() / "Models";
  const auto installed = plan.models / kFp32ModelFolder;
  std::filesystem::create_directories(installed);
  std::ofstream(installed / "model.onnx") << "working model";
  std::ofstream(installed / "tokens.txt") << "<blk> 0\n";
  const std::string folder(kFp32ModelFolder);
  const auto big = scratch.path / "big.tar.bz2";
  // 4 MiB of zeros pack into a tiny archive: the download fits on the disk and only the unpacked
  // model does not.
  ASSERT_TRUE(write_tar_bz2(big, {tar_dir(folder), tar_file(folder + "/tokens.txt", "<blk> 0\n"),
                                  tar_file(folder + "/model.onnx", std::string(4 << 20, '\0'))}));
  server.on("GET", "/upstream/model.tar.bz2", {MockResponse{.status = 200, .body = slurp(big)}});
  auto outcome = disk.run([&] { return run(); });
  EXPECT_FALSE(outcome.success);
  EXPECT_TRUE(outcome.text.starts_with("解压 tar.bz2 失败：")) << outcome.text;
  EXPECT_EQ(slurp(installed / "model.onnx"), "working model");
  EXPECT_FALSE(leftovers());
}

// The fraction is written / total, held between 0.01 and 0.94. For example 421 MiB is 441450496
// bytes, and divided by 886000000 that gives 0.498251, shown as 49%. The total is shown in whole
// MiB, 844 here, and is raised to the written amount when more arrived than was stated, as in "900
// / 900".
TEST(DownloadProgress, FractionAndTextFollowTheStatedLength) {
  struct Case {
    uint64_t written, total;
    double fraction;
    const char* text;
  } cases[] = {
      {421ull << 20, 886000000, 0.498251, "正在下载离线满血包 421 / 844 MB (49%)"},
      {1ull << 20, 886000000, 0.01, "正在下载离线满血包 1 / 844 MB (1%)"},
      {900ull << 20, 886000000, 0.94, "正在下载离线满血包 900 / 900 MB (94%)"},
      {1ull << 20, 1, 0.94, "正在下载离线满血包 1 / 1 MB (94%)"},
      {0, 886000000, 0.01, "正在下载离线满血包 0 / 844 MB (1%)"},
  };
  for (const auto& c : cases) {
    auto step = download_progress(c.written, c.total);
    EXPECT_NEAR(step.fraction, c.fraction, 1e-5) << c.text;
    EXPECT_EQ(step.text, c.text);
  }
}

}  // namespace
}  // namespace vl::downloader
