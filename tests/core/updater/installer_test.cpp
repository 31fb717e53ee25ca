/*
 * Exercises the way an update takes from the manifest to a running installer: choosing a file
 * name, building a plan, opening a private folder, downloading into it, verifying the file and
 * starting it. The steps depend on each other: the download needs the opened folder and returns
 * the identity of the file it made, verification takes that identity with the plan, and the launch
 * takes only what verification returned. The fixture gives each test its own folder tree and a
 * local HTTP server with scripted replies. Many tests change the staged file between two steps to
 * show which step notices.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>

#include "common/fs.hpp"
#include "core/updater/installer.hpp"
#include "support/mock_http_server.hpp"

namespace vl::updater {
namespace {

using test::MockHttpServer;
using test::MockResponse;

// Lower-case hex, two digits a byte with leading zeros kept, which is the form a plan holds its
// hash in.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The members initialise in declaration order, and cache and staged are built from dir, so dir has
// to stay first.
struct InstallerTest : ::testing::Test {
  // The process id keeps parallel runs apart, and the test name keeps the tests of one run apart.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("vl-installer-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::path cache = dir / "cache";
  std::filesystem::path staged = cache / kUpdateFolderName / "setup.run";
  // Large enough to pass the download's check for suspiciously small files, which refuses 499,999
  // bytes below.
  std::string payload = std::string(600'000, 'x');
  std::shared_ptr<HttpClient> client = HttpClient::build({});
  MockHttpServer server;
  UpdateFolder folder;

  void SetUp() override {
    std::filesystem::create_directories(dir);
    // The second argument is the temporary folder, used only when there is no cache folder.
    // Passing dir keeps even that case inside the tree TearDown removes.
    auto opened = open_update_folder(cache, dir);
    ASSERT_TRUE(opened) << opened.error();
    folder = std::move(*opened);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Passes 0 as the stated size and the lowest byte bound, for tests where neither matters. The
  // identity it returns belongs to this one download and is what verify_installer expects.
  std::expected<FileIdentity, std::string> download(const std::string& path, const DownloadProgress& progress = {}) {
    return download_installer(*client, server.base_url() + path, folder, "setup.run", 0, kMinInstallerByteBound,
                              progress);
  }
  // A plan that matches `bytes` exactly; tests then spoil single fields. The URLs stay empty
  // because verification works on a file that is already there.
  InstallerPlan plan_for(std::string_view bytes) {
    InstallerPlan plan;
    plan.file_name = "setup.run";
    plan.sha256 = sha256_hex(bytes);
    plan.expected_size = bytes.size();
    plan.max_bytes = installer_byte_bound(bytes.size());
    return plan;
  }
};

TEST(InstallerName, OnlyBareVisibleNamesAndPlainVersionTagsAreUsed) {
  struct Case {
    const char* file_name;
    const char* tag;
    const char* expected;
  };
  // There are three outcomes: the manifest's own name with the blanks around it removed, a name
  // built from the tag, or a name without a version. A name with a separator, a colon, a leading
  // dot or a line break falls to the second, and an unusable tag to the third. The tag
  // "v1/../../x" starts like a version and is still refused as a whole.
  const Case cases[] = {
      {" Vocalith-setup.run ", "v0.5.8", "Vocalith-setup.run"},
      {"", "v0.5.8", "Vocalith-v0.5.8-Linux-x64-setup.run"},
      {"", "0.6.0-beta.1+7", "Vocalith-0.6.0-beta.1+7-Linux-x64-setup.run"},
      {"../evil", "v0.5.8", "Vocalith-v0.5.8-Linux-x64-setup.run"},
      {"/tmp/evil", "v0.5.8", "Vocalith-v0.5.8-Linux-x64-setup.run"},
      {"a\\b.exe", "v0.5.8", "Vocalith-v0.5.8-Linux-x64-setup.run"},
      {"C:evil.exe", "v0.5.8", "Vocalith-v0.5.8-Linux-x64-setup.run"},
      {"..", "v0.5.8", "Vocalith-v0.5.8-Linux-x64-setup.run"},
      {".hidden", "v0.5.8", "Vocalith-v0.5.8-Linux-x64-setup.run"},
      {"a\nb", "v0.5.8", "Vocalith-v0.5.8-Linux-x64-setup.run"},
      {"", "../../../home/user/.profile", "Vocalith-Linux-x64-setup.run"},
      {"", "v1/../../x", "Vocalith-Linux-x64-setup.run"},
      {"", "v1..2", "Vocalith-Linux-x64-setup.run"},
      {"", "release", "Vocalith-Linux-x64-setup.run"},
      {"", "", "Vocalith-Linux-x64-setup.run"},
  };
  for (const auto& c : cases) {
    WindowsReleaseAsset asset;
    asset.file_name = c.file_name;
    EXPECT_EQ(installer_file_name(asset, c.tag), c.expected) << c.file_name << " / " << c.tag;
  }
}

// The manifest is repaired one step at a time, so each error also shows the order of the checks:
// installer present, then a usable URL, then the hash.
TEST(InstallerPlanTest, UrlsAndHashAreRequired) {
  AppVersionManifest m;
  m.tag = "v0.5.8";
  EXPECT_EQ(plan_installer(m).error(), "更新清单中未包含 Linux 安装包");
  m.linux_asset = WindowsReleaseAsset{};
  // Both addresses must be unusable to get this error: one is blank, the other has a scheme that
  // is not http or https.
  m.linux_asset->setup_url = "  ";
  m.linux_asset->fallback_setup_url = "ftp://example.com/setup";
  EXPECT_EQ(plan_installer(m).error(), "Linux 安装包下载地址无效");
  m.linux_asset->setup_url = "https://example.com/a";
  m.linux_asset->fallback_setup_url = "http://example.com/b";  // the hash proves the file
  EXPECT_EQ(plan_installer(m).error(), "更新清单缺少有效的 SHA-256 校验值，已中止升级");
  // Blanks are cut and the hash is lowered to 'a's, so that it can equal the lower-case digest
  // computed from the file. The asset has no file name, so the name comes from the tag.
  m.linux_asset->sha256 = " " + std::string(64, 'A') + " ";
  auto plan = plan_installer(m);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->urls, (std::vector<std::string>{"https://example.com/a", "http://example.com/b"}));
  EXPECT_EQ(plan->sha256, std::string(64, 'a'));
  EXPECT_EQ(plan->file_name, "Vocalith-v0.5.8-Linux-x64-setup.run");
}

// The Windows installer cannot run here: whatever it offers, the plan is built from the Linux
// one alone, and without one nothing is planned.
TEST(InstallerPlanTest, OnlyTheLinuxInstallerIsPlanned) {
  // The hash and the URL differ from the Linux ones below, so a value taken from the wrong asset
  // shows up.
  WindowsReleaseAsset windows;
  windows.setup_url = "https://example.com/Vocalith-setup.exe";
  windows.file_name = "Vocalith-setup.exe";
  windows.sha256 = std::string(64, 'b');
  AppVersionManifest m;
  m.tag = "v0.5.8";
  m.windows = windows;
  EXPECT_EQ(plan_installer(m).error(), "更新清单中未包含 Linux 安装包");
  // With no fallback URL the list has one entry. The stated size of 7 is carried over as it is,
  // while the byte bound stays at its minimum.
  m.linux_asset = WindowsReleaseAsset{.setup_url = "https://example.com/linux", .size_bytes = 7, .sha256 = std::string(64, 'c')};
  auto plan = plan_installer(m);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->urls, std::vector<std::string>{"https://example.com/linux"});
  EXPECT_EQ(plan->sha256, std::string(64, 'c'));
  EXPECT_EQ(plan->expected_size, 7u);
  EXPECT_EQ(plan->max_bytes, kMinInstallerByteBound);
  EXPECT_EQ(plan->file_name, "Vocalith-v0.5.8-Linux-x64-setup.run");
}

// Only a body without end meets the bound: a stale or missing sizeBytes never does.
TEST(InstallerPlanTest, TheByteBoundIsFarAboveTheStatedSize) {
  EXPECT_EQ(installer_byte_bound(0), kMinInstallerByteBound);
  EXPECT_EQ(installer_byte_bound(600'000), kMinInstallerByteBound);
  // One GiB gives four, so the factor is four; the two sizes before it end at the minimum instead.
  EXPECT_EQ(installer_byte_bound(std::uint64_t{1} << 30), std::uint64_t{4} << 30);
  // Half the maximum times four does not fit in 64 bits, so the bound stops at the largest value
  // instead of wrapping round.
  EXPECT_EQ(installer_byte_bound(UINT64_MAX / 2), UINT64_MAX);
}

TEST_F(InstallerTest, TheUpdateFolderIsPrivateAndNeverAPlantedOne) {
  // SetUp has already opened this folder, so its mode and owner are what open_update_folder left.
  struct stat st {};
  ASSERT_EQ(::stat((cache / kUpdateFolderName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // Without a cache folder: a fresh private folder under the temporary folder each time.
  auto fresh = open_update_folder(std::nullopt, dir);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->path.parent_path(), dir);
  // A second call must not return the first call's folder, so the name cannot be a fixed one.
  EXPECT_NE(open_update_folder(std::nullopt, dir)->path, fresh->path);

  auto open_planted = [&](const std::filesystem::path& planted_cache) {
    return open_update_folder(planted_cache, dir);
  };
  const auto writable = dir / "writable";
  // The mode is set by chmod afterwards because the umask would cut it down at creation.
  std::filesystem::create_directories(writable / kUpdateFolderName);
  ::chmod((writable / kUpdateFolderName).c_str(), 0777);
  EXPECT_EQ(open_planted(writable).error(), (writable / kUpdateFolderName).string() + " 可被其他用户写入");

  const auto linked = dir / "linked";
  std::filesystem::create_directories(linked);
  // The link leads to the fixture's own folder, which passes the other checks, so only the link
  // itself can be the reason for the refusal.
  std::filesystem::create_directory_symlink(cache / kUpdateFolderName, linked / kUpdateFolderName);
  EXPECT_EQ(open_planted(linked).error(), (linked / kUpdateFolderName).string() + " 不是文件夹");
  // is_empty follows the link, so this also shows that nothing was put into the folder it leads
  // to.
  for (const auto& planted : {writable, linked})
    EXPECT_TRUE(std::filesystem::is_empty(planted / kUpdateFolderName)) << planted;
}

// A folder another account made first is never used. Needs root to make that account.
TEST_F(InstallerTest, AFolderOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another account (useradd) needs root";
  // The remainder keeps the name to at most 12 characters, whatever the process id is.
  const std::string account = fmt::format("vlother{}", ::getpid() % 100000);
  ASSERT_EQ(std::system(("useradd --no-create-home --system " + account + " 2>/dev/null").c_str()), 0);
  // An ASSERT that fails returns from the test at once; the destructor removes the account on that
  // way out too.
  struct Cleanup {
    std::string account;
    ~Cleanup() { (void)std::system(("userdel " + account + " 2>/dev/null").c_str()); }
  } cleanup{account};
  // The folder gets mode 0700, so it would pass the check for other writers and only its owner is
  // wrong. Root could write into it all the same, so the refusal cannot come from a failed write.
  const auto other = dir / "other";
  std::filesystem::create_directories(other / kUpdateFolderName);
  ::chmod((other / kUpdateFolderName).c_str(), 0700);
  ASSERT_EQ(std::system(fmt::format("chown {} '{}'", account, (other / kUpdateFolderName).string()).c_str()), 0);
  auto refused = open_update_folder(other, dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (other / kUpdateFolderName).string() + " 属于其他用户");
  EXPECT_TRUE(std::filesystem::is_empty(other / kUpdateFolderName));
}

TEST_F(InstallerTest, DownloadReportsEachPercentOnce) {
  std::vector<test::MockChunk> chunks;
  for (int i = 0; i < 6; ++i) chunks.push_back({payload.substr(i * 100'000, 100'000)});
  MockResponse response;
  response.chunks = chunks;
  response.chunked = true;
  server.on("GET", "/setup", {response});
  std::vector<int> percents;
  // The total of 600,000 that the callback must see is the stated size passed here.
  auto done = download_installer(*client, server.base_url() + "/setup", folder, "setup.run", 600'000,
                                 kMinInstallerByteBound, [&](std::uint64_t, std::uint64_t total, int percent) {
                                   EXPECT_EQ(total, 600'000u);
                                   percents.push_back(percent);
                                 });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(staged).value(), payload);
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  // Sorted and without equal neighbours means strictly rising, so no percentage is reported twice.
  // Skipped percentages are allowed, but the last one must be 100.
  EXPECT_TRUE(std::ranges::is_sorted(percents));
  EXPECT_EQ(std::ranges::adjacent_find(percents), percents.end());
}

// A failed attempt keeps what it wrote; only an error page is never written.
TEST_F(InstallerTest, FailedAttemptsKeepWhatTheyWrote) {
  server.on("GET", "/missing", {MockResponse::text(404, "nope")});
  server.on("GET", "/small", {MockResponse::text(200, std::string(499'999, 'x'))});
  MockResponse cut = MockResponse::text(200, payload);
  cut.end = MockResponse::End::close_early;
  server.on("GET", "/cut", {cut});
  // A host that streams without end, and one that announces more than the bound.
  server.on("GET", "/endless", {MockResponse::sse({{std::string(64 * 1024, 'x')}}, MockResponse::End::endless)});
  // One byte over the bound of 600,000 used for it. No file may exist afterwards, so the refusal
  // comes before anything is written.
  server.on("GET", "/stated-larger", {MockResponse::text(200, payload + "y")});
  const std::string oversize = "安装包超过 600000 字节的下载上限，已停止下载";
  struct Case {
    const char* path;
    std::string error_start;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> kept;  // its size range; nullopt: none made
    std::uint64_t max_bytes = kMinInstallerByteBound;
  };
  // The cut reply leaves exactly half of the payload. The endless one comes in blocks of 65,536
  // bytes: nine make 589,824 and the tenth would pass 600,000, so the file may end anywhere from
  // 534,464 bytes up to the bound, but not above it.
  const Case cases[] = {
      {"/missing", "HTTP 404", std::nullopt},
      {"/small", "安装包体积异常（仅 499999 字节）", {{499'999, 499'999}}},
      {"/cut", "下载中断：", {{300'000, 300'000}}},
      {"/endless", oversize, {{600'000 - 64 * 1024, 600'000}}, 600'000},
      {"/stated-larger", oversize, std::nullopt, 600'000},
  };
  for (const auto& c : cases) {
    // Without this, a file kept by the case before would count as one made by this case.
    std::filesystem::remove(staged);
    auto done = download_installer(*client, server.base_url() + c.path, folder, "setup.run", 0, c.max_bytes, {});
    ASSERT_FALSE(done) << c.path;
    // Only the start is compared, since the text after "下载中断：" is the detail of the broken
    // connection.
    EXPECT_TRUE(done.error().starts_with(c.error_start)) << c.path << ": " << done.error();
    EXPECT_EQ(std::filesystem::exists(staged), c.kept.has_value()) << c.path;
    // The file is looked for again because file_size throws when it is missing, which would end
    // the whole table instead of failing one case.
    if (c.kept && std::filesystem::exists(staged)) {
      EXPECT_GE(std::filesystem::file_size(staged), c.kept->first) << c.path;
      EXPECT_LE(std::filesystem::file_size(staged), c.kept->second) << c.path;
    }
  }
}

// The bytes are asked for as stored; a reply labelled with a content coding is kept as it
// came and its stated length counts the same bytes.
TEST_F(InstallerTest, AsksForTheIdentityEncoding) {
  // The body is not gzip data at all, so a client that tried to decode it could not deliver the
  // payload.
  MockResponse labelled = MockResponse::text(200, payload);
  labelled.headers.emplace_back("Content-Encoding", "gzip");
  server.on("GET", "/setup", {labelled});
  auto done = download("/setup");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(staged).value(), payload);
  EXPECT_EQ(server.requests().back().header("accept-encoding"), "identity");
}

TEST_F(InstallerTest, FollowsRedirectsOnlyToWebAddressesAndOnlySoFar) {
  auto hop = [](std::string to) {
    MockResponse r = MockResponse::text(302, "moved");
    r.headers.emplace_back("Location", std::move(to));
    return r;
  };
  // /r1 to /r6 each point to the next one and /r7 has the file. Starting at /r2 takes five
  // redirects, starting at /r1 takes six.
  for (int i = 1; i <= 6; ++i) server.on("GET", "/r" + std::to_string(i), {hop("/r" + std::to_string(i + 1))});
  server.on("GET", "/r7", {MockResponse::text(200, payload)});
  server.on("GET", "/to-ftp", {hop("ftp://127.0.0.1/setup")});
  struct Case {
    const char* name;
    const char* path;
    std::string error;  // empty: the download succeeds
  };
  const Case cases[] = {
      {"five hops are followed", "/r2", ""},
      {"a sixth hop is not", "/r1", "网络请求失败：重定向超过 5 次"},
      {"a scheme other than http(s) is refused", "/to-ftp", "网络请求失败：拒绝非 http/https 下载地址：ftp://127.0.0.1/setup"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(staged);
    auto done = download(c.path);
    EXPECT_EQ(done ? "" : done.error(), c.error) << c.name;
    // A refused redirect must leave no file behind, not even the short body of the 302 reply.
    EXPECT_EQ(std::filesystem::exists(staged), c.error.empty()) << c.name;
  }
}

// Whatever holds the installer's name is unlinked, never written through.
TEST_F(InstallerTest, APlantedLinkNeverReceivesBytes) {
  const auto victim = dir / "victim.txt";
  std::ofstream(victim) << "keep me";
  // The link is placed after SetUp opened the folder, so the check made on opening cannot catch
  // it; the download has to deal with it.
  std::filesystem::create_symlink(victim, staged);
  server.on("GET", "/setup", {MockResponse::text(200, payload)});
  auto done = download("/setup");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(victim).value(), "keep me");
  // is_symlink looks at the name itself. Reading staged would follow a link and could not tell the
  // two apart.
  EXPECT_FALSE(std::filesystem::is_symlink(staged));
  EXPECT_EQ(read_file(staged).value(), payload);
}

// Only the hash decides: the manifest's size is not compared, and a file that fails stays.
TEST_F(InstallerTest, VerificationChecksTheHashAndTheFileItself) {
  server.on("GET", "/setup", {MockResponse::text(200, payload)});
  struct Case {
    const char* name;
    std::uint64_t size;
    std::string sha256;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"right hash", payload.size(), sha256_hex(payload), ""},
      {"stale size, right hash", payload.size() + 1, sha256_hex(payload), ""},
      {"wrong hash", payload.size(), std::string(64, '0'), "安装包 SHA-256 校验未通过，已中止升级"},
  };
  for (const auto& c : cases) {
    // The earlier file is not removed first: the download replaces it and returns the identity of
    // the new one, so an identity from the previous round would no longer fit.
    auto made = download("/setup");
    ASSERT_TRUE(made) << made.error();
    auto plan = plan_for(payload);
    plan.expected_size = c.size;
    plan.sha256 = c.sha256;
    auto verified = verify_installer(folder, plan, *made);
    EXPECT_EQ(verified ? "" : verified.error(), c.error) << c.name;
    if (verified) {
      EXPECT_EQ(verified->path, staged) << c.name;
    }
    EXPECT_EQ(read_file(staged).value_or(""), payload) << c.name;
  }

  // A file put in place of the download is neither accepted nor deleted.
  auto made = download("/setup");
  ASSERT_TRUE(made);
  // The swap file holds the same bytes, so its hash is right and only the identity can give it
  // away. It is made while the download still exists, so the two cannot share an inode.
  const auto swap = dir / "swap.run";
  std::ofstream(swap) << payload;
  std::filesystem::rename(swap, staged);
  EXPECT_EQ(verify_installer(folder, plan_for(payload), *made).error(), "安装包在下载后被替换，已中止升级");
  EXPECT_EQ(read_file(staged).value(), payload);
}

// The process that starts is the verified file, even when the folder holds another by now.
TEST_F(InstallerTest, LaunchStartsTheVerifiedFileItself) {
  // The blank in the name is deliberate; the script quotes the path.
  const auto marker = dir / "ran marker";
  auto script = [&](std::string_view word) {
    std::string text = fmt::format("#!/bin/sh\necho {} > '{}'\nexit 0\n", word, marker.string());
    // The padding lifts the script above the smallest size a download may have. It is a shell
    // comment after `exit 0`, so it is never run.
    return text + "#" + std::string(kMinInstallerBytes, 'x') + "\n";
  };
  const std::string genuine = script("verified");
  server.on("GET", "/setup", {MockResponse::text(200, genuine)});
  auto made = download("/setup");
  ASSERT_TRUE(made) << made.error();
  auto verified = verify_installer(folder, plan_for(genuine), *made);
  ASSERT_TRUE(verified) << verified.error();

  // The swapped script is complete and executable, so starting whatever now has the staged name
  // would work and write "swapped" to the marker.
  const auto swap = dir / "swap.run";
  std::ofstream(swap) << script("swapped");
  std::filesystem::permissions(swap, std::filesystem::perms::owner_all);
  std::filesystem::rename(swap, staged);

  ASSERT_TRUE(launch_installer(*verified));
  // Waits up to 5 seconds (250 times 20 ms). It waits for content, not for the file, because the
  // shell creates the marker before echo writes to it.
  for (int i = 0; i < 250 && read_file(marker).value_or("").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(read_file(marker).value_or(""), "verified\n");
}

}  // namespace
}  // namespace vl::updater
