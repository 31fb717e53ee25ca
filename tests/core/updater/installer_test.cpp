#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/common/fs.hpp"
#include "core/updater/installer.hpp"
#include "support/mock_http_server.hpp"

namespace vl::updater {
namespace {

using test::MockHttpServer;
using test::MockResponse;

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

struct InstallerTest : ::testing::Test {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("vl-installer-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::string payload = std::string(600'000, 'x');
  std::shared_ptr<HttpClient> client = HttpClient::build({});
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST(InstallerName, OnlyBareVisibleNamesAreKept) {
  struct Case {
    const char* file_name;
    const char* expected;
  };
  const Case cases[] = {
      {" Vocalith-setup.run ", "Vocalith-setup.run"},
      {"", "Vocalith-v0.5.8-Windows-x64-setup.exe"},
      {"../evil", "Vocalith-v0.5.8-Windows-x64-setup.exe"},
      {"/tmp/evil", "Vocalith-v0.5.8-Windows-x64-setup.exe"},
      {"a\\b.exe", "Vocalith-v0.5.8-Windows-x64-setup.exe"},
      {"C:evil.exe", "Vocalith-v0.5.8-Windows-x64-setup.exe"},
      {"..", "Vocalith-v0.5.8-Windows-x64-setup.exe"},
      {".hidden", "Vocalith-v0.5.8-Windows-x64-setup.exe"},
      {"a\nb", "Vocalith-v0.5.8-Windows-x64-setup.exe"},
  };
  for (const auto& c : cases) {
    WindowsReleaseAsset asset;
    asset.file_name = c.file_name;
    EXPECT_EQ(installer_file_name(asset, "v0.5.8"), c.expected) << c.file_name;
  }
}

TEST(InstallerPlanTest, UrlsAndHashAreRequired) {
  AppVersionManifest m;
  m.tag = "v0.5.8";
  EXPECT_EQ(plan_installer(m, "/tmp").error(), "更新清单中未包含 Windows 安装包");
  m.windows = WindowsReleaseAsset{};
  m.windows->setup_url = "  ";
  m.windows->fallback_setup_url = "http://example.com/setup";  // plain http off loopback
  EXPECT_EQ(plan_installer(m, "/tmp").error(), "Windows 安装包下载地址无效");
  m.windows->setup_url = "https://example.com/a";
  m.windows->fallback_setup_url = "http://127.0.0.1:9/b";
  EXPECT_EQ(plan_installer(m, "/tmp").error(), "更新清单缺少有效的 SHA-256 校验值，已中止升级");
  m.windows->sha256 = " " + std::string(64, 'A') + " ";
  auto plan = plan_installer(m, "/tmp");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->urls, (std::vector<std::string>{"https://example.com/a", "http://127.0.0.1:9/b"}));
  EXPECT_EQ(plan->sha256, std::string(64, 'a'));
  EXPECT_EQ(plan->path, std::filesystem::path("/tmp/Vocalith-Update/Vocalith-v0.5.8-Windows-x64-setup.exe"));
}

TEST_F(InstallerTest, DownloadReportsEachPercentOnce) {
  MockHttpServer server;
  std::vector<test::MockChunk> chunks;
  for (int i = 0; i < 6; ++i) chunks.push_back({payload.substr(i * 100'000, 100'000)});
  MockResponse response;
  response.chunks = chunks;
  response.chunked = true;
  server.on("GET", "/setup", {response});
  std::vector<int> percents;
  auto path = dir / "setup.run";
  auto done = download_installer(*client, server.base_url() + "/setup", path, 600'000,
                                 [&](std::uint64_t, std::uint64_t total, int percent) {
                                   EXPECT_EQ(total, 600'000u);
                                   percents.push_back(percent);
                                 });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(path).value().size(), payload.size());
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(std::ranges::is_sorted(percents));
  EXPECT_EQ(std::ranges::adjacent_find(percents), percents.end());
}

TEST_F(InstallerTest, FailedAttemptsLeaveNoFile) {
  MockHttpServer server;
  server.on("GET", "/missing", {MockResponse::text(404, "nope")});
  server.on("GET", "/small", {MockResponse::text(200, std::string(499'999, 'x'))});
  MockResponse cut = MockResponse::text(200, payload);
  cut.end = MockResponse::End::close_early;
  server.on("GET", "/cut", {cut});
  struct Case {
    const char* path;
    std::string error_start;
  };
  const Case cases[] = {
      {"/missing", "HTTP 404"},
      {"/small", "安装包体积异常（仅 499999 字节）"},
      {"/cut", "下载中断："},
  };
  for (const auto& c : cases) {
    auto file = dir / "setup.run";
    auto done = download_installer(*client, server.base_url() + c.path, file, 0, {});
    ASSERT_FALSE(done) << c.path;
    EXPECT_TRUE(done.error().starts_with(c.error_start)) << c.path << ": " << done.error();
    EXPECT_FALSE(std::filesystem::exists(file)) << c.path;
  }
}

TEST_F(InstallerTest, VerificationRemovesABadFile) {
  auto file = dir / "setup.run";
  InstallerPlan plan;
  plan.sha256 = sha256_hex(payload);
  plan.expected_size = payload.size();
  std::ofstream(file, std::ios::binary) << payload;
  EXPECT_TRUE(verify_installer(file, plan));

  plan.expected_size = payload.size() + 1;
  EXPECT_FALSE(verify_installer(file, plan));
  EXPECT_FALSE(std::filesystem::exists(file));

  std::ofstream(file, std::ios::binary) << payload;
  plan.expected_size = 0;
  plan.sha256 = std::string(64, '0');
  EXPECT_EQ(verify_installer(file, plan).error(), "安装包 SHA-256 校验未通过，已中止升级");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(InstallerTest, LaunchStartsTheFileWithoutAShell) {
  auto marker = dir / "ran marker";
  auto script = dir / "release;echo hacked";  // a shell would split this name
  std::ofstream(script) << "#!/bin/sh\necho started > '" << marker.string() << "'\n";
  ASSERT_TRUE(launch_installer(script));
  for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(read_file(marker).value_or(""), "started\n");
  EXPECT_FALSE(launch_installer(dir / "absent"));
}

}  // namespace
}  // namespace vl::updater
