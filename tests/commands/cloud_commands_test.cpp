// The cloud account and update commands against a scripted cloud server: what goes on the
// wire, what the page is answered, and what the state, the vault and config.json hold after.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <fstream>

#include "command_fixture.hpp"
#include "core/state/credentials.hpp"
#include "core/updater/installer.hpp"
#include "support/mock_http_server.hpp"

namespace vl::test {
namespace {

// Serves as the user object in the sign-in replies and in /api/me. Tests depend on its numbers:
// balanceCny 3 appears as ¥3.00 in the sign-in banner, and asrSecondsUsed 5 is read back after a
// profile refresh.
constexpr const char* kProfile =
    R"({"id":"u1","email":"me@example.com","balanceCny":3,"asrSecondsUsed":5,"isBanned":false})";

// The token goes into the JSON text unescaped, so it must not contain quotes or backslashes.
// Padding spaces are fine and are used to check trimming.
std::string auth_reply(bool ok, const std::string& token) {
  return fmt::format(R"({{"ok":{},"token":"{}","isNew":true,"user":{}}})", ok, token, kProfile);
}

// Points the state at the mock server, so the cloud commands run their real request code and the
// server records what they send. The helpers look at the results from three sides: the credential
// store, the locked state and the snapshots sent to the page.
struct CloudCommands : CommandFixture {
  MockHttpServer server;
  CloudCommands() { state->cloud_base_url = server.base_url(); }

  std::string token() { return state::read_credential(*fakes.credentials, state::kCloudJwtKey); }
  // Needs both halves of a sign-in, the stored token and the user in the state. A false result
  // therefore does not tell which one is absent; a test that cares checks token() as well.
  bool signed_in() { return !token().empty() && state->inner.lock()->cloud_user.has_value(); }
  // Needs at least one state-changed event to have been emitted, since it takes the last payload
  // without checking for an empty list.
  Json last_snapshot() { return *json_parse(handle->payloads("state-changed").back()); }
  // Signs in through the real verify command, so the token, the user and the preferences change
  // together as they do in use. A failed ASSERT leaves only this helper; the calling test goes on.
  void sign_in(const std::string& jwt = "jwt-1") {
    server.on("POST", "/api/auth/email/verify", {MockResponse::json(200, auth_reply(true, jwt))});
    ASSERT_TRUE(run("cloud_verify_email_code", {{"email", "me@example.com"}, {"code", "1"}}).ok);
  }
};

TEST_F(CloudCommands, SendCodeTrimsTheAddressAndReadsTheMessage) {
  struct Case {
    const char* name;
    MockResponse reply;
    bool ok;
    std::string answer;
  };
  // The default text replaces a message that is absent or not a string. An empty string is still a
  // string, so it reaches the page as it is.
  const Case cases[] = {
      {"not JSON", MockResponse::text(200, "sent"), true, "验证码已发送至您的邮箱，请查收"},
      {"message is a number", MockResponse::json(200, R"({"message":5})"), true, "验证码已发送至您的邮箱，请查收"},
      {"empty message", MockResponse::json(200, R"({"message":""})"), true, ""},
      {"refused", MockResponse::json(429, R"({"error":"太频繁"})"), false, "太频繁"},
  };
  for (const auto& c : cases) {
    server.on("POST", "/api/auth/email/send-code", {c.reply});
    auto reply = run("cloud_send_email_code", {{"email", "  me@example.com \n"}});
    EXPECT_EQ(reply.ok, c.ok) << c.name;
    // A successful payload is JSON and has to be parsed to get the string; an error payload is the
    // plain text itself.
    EXPECT_EQ(reply.ok ? json_parse(reply.payload)->get<std::string>() : reply.payload, c.answer) << c.name;
  }
  // The address went in with spaces and a newline around it, so the exact body shows the trimming.
  // Asking for a code happens before sign-in, hence no authorization header.
  auto sent = server.requests().back();
  EXPECT_EQ(sent.body, R"({"email":"me@example.com"})");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_FALSE(sent.has_header("authorization"));

  // With the server stopped the connection itself fails. Only the prefix is compared, because the
  // rest of the message depends on the network error.
  server.stop();
  auto down = run("cloud_send_email_code", {{"email", "x"}});
  EXPECT_TRUE(down.payload.starts_with("无法连接 Vocalith 云端服务：")) << down.payload;
}

TEST_F(CloudCommands, VerifySignsInAndKeepsTheTokenFromThePage) {
  // Starts from a local provider, so that volcSeedASR in config.json further down can only come
  // from the sign-in.
  state->inner.lock()->preferences.asr_provider = AsrProvider::localSenseVoice;
  // A 2xx reply whose `ok` is false signs in like any other.
  server.on("POST", "/api/auth/email/verify", {MockResponse::json(200, auth_reply(false, "  jwt-1 "))});
  auto reply = run("cloud_verify_email_code", {{"email", " me@example.com"}, {"code", " 123456 "}});
  ASSERT_TRUE(reply.ok) << reply.payload;

  auto sent = server.requests().back();
  // The id is read from the file after the command has run and must be the one that was sent. The
  // exact body also shows that the address and the code were trimmed.
  auto device = read_file(state->data_dir / "cloud_device_id.txt").value();
  EXPECT_EQ(sent.body, fmt::format(R"({{"code":"123456","deviceId":"{}","email":"me@example.com","platform":"windows"}})",
                                   device));
  auto answer = *json_parse(reply.payload);
  // The service's ok value is passed on unchanged, while the token is blanked in the answer and
  // kept, trimmed, in the credential store.
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["token"], "");
  EXPECT_EQ(answer["user"]["email"], "me@example.com");
  EXPECT_EQ(token(), "jwt-1");
  EXPECT_EQ(banner(), "✅ 登录成功，当前体验余额 ¥3.00");
  auto snapshot = last_snapshot();
  EXPECT_EQ(snapshot["cloudUser"]["id"], "u1");
  // Reads the file from disk rather than the state, which shows that the switch to the trial
  // channel was saved.
  auto config = *json_parse(file_text(state->config_path));
  EXPECT_EQ(config["useOfficialCloudTrial"], true);
  EXPECT_EQ(config["asrProvider"], "volcSeedASR");
  // Searches the whole serialized snapshot, so the token would be found under whatever key it
  // appeared.
  EXPECT_EQ(snapshot.dump().find("jwt-1"), std::string::npos);
}

TEST_F(CloudCommands, VerifyFailuresSignNobodyIn) {
  // refuse_write makes the credential store reject the new token. prefix_only is for errors whose
  // ending comes from a lower layer and is not compared.
  struct Case {
    const char* name;
    MockResponse reply;
    bool refuse_write;
    std::string error;
    bool prefix_only;
  };
  // The first token is a single space, which is empty once trimmed. The second case has a good
  // reply but a store that fails, and must still not leave a user in the state.
  const Case cases[] = {
      {"empty token", MockResponse::json(200, auth_reply(true, " ")), false, "登录失败：云端未返回有效的登录凭证", false},
      {"store refuses the token", MockResponse::json(200, auth_reply(true, "jwt")), true, "登录凭证保存失败：", true},
      {"wrong code", MockResponse::json(400, R"({"error":"验证码错误"})"), false, "验证码错误", false},
      {"server error", MockResponse::text(503, "busy"), false, "云端服务返回 HTTP 503", false},
      {"no user", MockResponse::json(200, R"({"ok":true,"token":"t"})"), false, "登录响应解析失败：", true},
  };
  for (const auto& c : cases) {
    // Set for every case, not just the failing one: the refusal switched on for the second case
    // has to be off again for the third.
    fakes.credentials->set_fail_writes(c.refuse_write);
    server.on("POST", "/api/auth/email/verify", {c.reply});
    auto reply = run("cloud_verify_email_code", {{"email", "me@example.com"}, {"code", "1"}});
    expect_error(reply, c.error, c.prefix_only, c.name);
    EXPECT_FALSE(signed_in()) << c.name;
    // The trial preference is switched on by a successful sign-in, so it has to stay off after
    // each of these failures.
    EXPECT_FALSE(preferences().use_official_cloud_trial) << c.name;
  }
}

TEST_F(CloudCommands, LogoutAndChannelSwitch) {
  sign_in();
  ASSERT_TRUE(run("cloud_logout", Json::object()).ok);
  EXPECT_EQ(token(), "");
  EXPECT_EQ(banner(), "已退出 Vocalith 云端体验账号");
  EXPECT_TRUE(last_snapshot()["cloudUser"].is_null());
  // Signing in selected this provider; logging out removes the token and the user but leaves the
  // provider alone.
  EXPECT_EQ(preferences().asr_provider, AsrProvider::volcSeedASR);

  // Moves away from volcSeedASR first, so that enabling the trial has a visible effect on the
  // provider.
  state->inner.lock()->preferences.asr_provider = AsrProvider::openAIWhisper;
  ASSERT_TRUE(run("cloud_set_use_trial", {{"enabled", true}}).ok);
  EXPECT_EQ(banner(), "☁️ 已切换至官方免费体验通道（豆包 2.0 + DeepSeek 4 Flash）");
  EXPECT_EQ(preferences().asr_provider, AsrProvider::volcSeedASR);
  EXPECT_FALSE(state::cloud_channel_active(*state));  // no token yet
  ASSERT_TRUE(run("cloud_set_use_trial", {{"enabled", false}}).ok);
  EXPECT_EQ(banner(), "🔑 已切换至个人 API Key（BYOK）模式");
  // Switching the trial off does not bring back openAIWhisper, the provider that was set before it
  // was switched on.
  EXPECT_EQ(preferences().asr_provider, AsrProvider::volcSeedASR);
  // The flag has to be a JSON boolean; a string is refused, not converted.
  EXPECT_FALSE(run("cloud_set_use_trial", {{"enabled", "yes"}}).ok);
}

TEST_F(CloudCommands, GoogleSignInStartPollAndExpiry) {
  // The session id holds a space and an ampersand, so that the poll below shows how it is encoded
  // in the query: s 1&x becomes s+1%26x.
  server.on("POST", "/api/auth/google/start", {MockResponse::json(200, R"({"ok":false,"sessionId":"s 1&x","authUrl":"https://a"})")});
  auto start = run("cloud_start_google_login", Json::object());
  ASSERT_TRUE(start.ok) << start.payload;
  EXPECT_EQ(start.payload, R"({"ok":false,"sessionId":"s 1&x","authUrl":"https://a"})");
  EXPECT_EQ(json_parse(server.requests().back().body)->size(), 2u);

  // The replies are used in order, one for each poll below, so adding or moving a poll changes
  // which reply the later ones get.
  server.on("GET", "/api/auth/google/poll",
            {MockResponse::json(200, R"({"status":"pending"})"),
             MockResponse::json(404, fmt::format(R"({{"status":"completed","token":"t","user":{}}})", kProfile)),
             MockResponse::json(500, R"({"status":"completed","token":"t","user":null})"),
             MockResponse::json(200, fmt::format(R"({{"status":"completed","token":"jwt-g","user":{}}})", kProfile))});
  auto pending = run("cloud_poll_google_login", {{"sessionId", "s 1&x"}});
  EXPECT_EQ(pending.payload, R"({"status":"pending","token":null,"user":null,"error":null})");
  EXPECT_EQ(server.requests().back().target, "/api/auth/google/poll?session=s+1%26x");
  // The 404 decides the outcome even though its body says completed and carries a token and a
  // user: the page gets expired, with the token and user nulled.
  auto expired = run("cloud_poll_google_login", {{"sessionId", "s"}});
  EXPECT_EQ(expired.payload, R"({"status":"expired","token":null,"user":null,"error":"登录会话已过期"})");
  // A completed status without a user is answered as a success but signs nobody in. The HTTP
  // status 500 does not turn this poll into an error.
  auto no_user = run("cloud_poll_google_login", {{"sessionId", "s"}});
  EXPECT_TRUE(no_user.ok);
  EXPECT_FALSE(signed_in());
  auto done = run("cloud_poll_google_login", {{"sessionId", "s"}});
  ASSERT_TRUE(done.ok);
  // As with the email code, the page gets an empty token while the real one goes to the credential
  // store.
  EXPECT_EQ((*json_parse(done.payload))["token"], "");
  EXPECT_EQ(token(), "jwt-g");
  EXPECT_TRUE(signed_in());
}

TEST_F(CloudCommands, ProfileRefreshSignsOutOnlyWhenTheServiceRefuses) {
  auto refresh = [&] { return run("cloud_refresh_profile", Json::object()); };
  EXPECT_EQ(refresh().payload, "null");  // no token: nothing sent
  EXPECT_EQ(server.request_count(), 0u);

  struct Case {
    const char* name;
    MockResponse reply;
    bool signed_out;
    std::string error;
  };
  // What signs the user out is a 401 status or the suspended message, even when that message comes
  // with a 500. The digits 401 inside another message do not count, and neither does a reply
  // without a user.
  const Case cases[] = {
      {"server trouble", MockResponse::json(500, R"({"message":"稍后再试"})"), false, "稍后再试"},
      {"message mentions 401", MockResponse::json(500, R"({"message":"上游 401"})"), false, "上游 401"},
      {"user null", MockResponse::json(200, R"({"user":null})"), false, "云端账号信息解析失败："},
      {"suspended", MockResponse::json(500, R"({"message":"账号已暂停"})"), true, "账号已暂停"},
      {"401 without message", MockResponse::text(401, ""), true, "云端服务返回 HTTP 401"},
  };
  for (const auto& c : cases) {
    // Signs in again for each case, because an earlier one may have signed out. The spaces around
    // the token must be gone from the Bearer header checked below.
    sign_in(" jwt-2 ");
    server.on("GET", "/api/me", {c.reply});
    auto reply = refresh();
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_TRUE(reply.payload.starts_with(c.error)) << c.name << ": " << reply.payload;
    EXPECT_EQ(server.requests().back().header("authorization"), "Bearer jwt-2") << c.name;
    EXPECT_EQ(!signed_in(), c.signed_out) << c.name;
    // The trial preference follows the sign-in: a forced sign-out turns it off, while a temporary
    // failure leaves it on.
    EXPECT_EQ(preferences().use_official_cloud_trial, !c.signed_out) << c.name;
  }
  sign_in();
  server.on("GET", "/api/me", {MockResponse::json(200, std::string(R"({"user":)") + kProfile + "}")});
  auto ok = refresh();
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ((*json_parse(ok.payload))["asrSecondsUsed"], 5);
}

// ---- updates ----

std::string manifest(const std::string& version, const std::string& linux_asset = "null",
                     const std::string& windows = "null") {
  // The asset arguments are inserted as raw JSON, so each must be a complete object or the word
  // null. Version 0.5.8 gives the tag v0.5.8.
  return fmt::format(R"({{"ok":true,"version":"{}","tag":"v{}","windows":{},"linux":{}}})", version, version, windows,
                     linux_asset);
}

TEST_F(CloudCommands, UpdateCheckBanners) {
  struct Case {
    const char* name;
    bool manual;
    MockResponse reply;
    bool ok;
    std::string banner;
    bool offered;
  };
  // The order matters, because the offer carries over from case to case: 0.5.8 sets it, the 503
  // keeps it, the equal version withdraws it, the silent 0.6 sets it again and the malformed
  // manifest keeps that one.
  const Case cases[] = {
      {"manual newer", true, MockResponse::json(200, manifest("0.5.8")), true,
       "🎉 发现新版本 Vocalith v0.5.8（当前 v0.5.7），可一键下载并覆盖升级", true},
      {"manual failure keeps the offer", true, MockResponse::text(503, ""), false, "⚠️ 检查更新失败：版本服务返回 HTTP 503",
       true},
      {"manual equal withdraws it", true, MockResponse::json(200, manifest("0.5.7")), true,
       "✅ 当前已是最新版本 Vocalith v0.5.7", false},
      {"silent newer leaves the banner", false, MockResponse::json(200, manifest("0.6")), true, "", true},
      {"malformed manifest", true, MockResponse::json(200, R"({"version":"1"})"), false, "⚠️ 检查更新失败：版本清单解析失败：",
       true},
  };
  for (const auto& c : cases) {
    // The banner and the skipped version are reset for each case so that its own effect shows;
    // available_update is left as the previous case made it.
    state->inner.lock()->status_banner.clear();
    state->inner.lock()->skipped_update_version = "0.5.8";
    server.on("GET", "/api/version", {c.reply});
    auto reply = run("check_for_updates", {{"manual", c.manual}});
    EXPECT_EQ(reply.ok, c.ok) << c.name << ": " << reply.payload;
    EXPECT_TRUE(banner().starts_with(c.banner)) << c.name << ": " << banner();
    // Every string starts with an empty prefix, so the check above proves nothing for the silent
    // case; this one requires the banner to be really empty.
    if (c.banner.empty()) { EXPECT_EQ(banner(), "") << c.name; }
    // The guard is held to the end of the loop body and released before the next command runs.
    auto inner = state->inner.lock();
    EXPECT_EQ(inner->available_update.has_value(), c.offered) << c.name;
    EXPECT_FALSE(inner->is_checking_update) << c.name;
    // The conditional covers the whole conjunction. Only a manual check that finds a newer version
    // clears the skipped one: the first case expects an empty string, while the silent 0.6 still
    // expects 0.5.8.
    EXPECT_EQ(inner->skipped_update_version, c.manual && c.ok && c.offered ? "" : "0.5.8") << c.name;
  }
  EXPECT_EQ(server.requests().back().target, "/api/version?refresh=1");
}

// Adds a fake launcher and an installer body to the cloud fixture. A test puts an offer in the
// state, runs the install command, and then compares what was staged, what was launched and which
// status texts the page received.
struct UpdateInstall : CloudCommands {
  std::string payload = std::string(700'000, 'p');
  std::vector<std::filesystem::path> launched;
  std::vector<std::string> launched_bytes;  // read through the descriptor that would be started
  // Has to match the path the install command builds from the offered version, so offers made for
  // this fixture use 0.5.8.
  std::filesystem::path staged = *fakes.folders->cache() / "Vocalith-Update" / "Vocalith-v0.5.8-Linux-x64-setup.run";
  UpdateInstall() {
    // Takes the place of starting a process: it records the installer and reports success, so a
    // test can see whether a launch was reached.
    ctx.hooks.launch_installer = [this](const updater::VerifiedInstaller& installer) -> std::expected<void, std::string> {
      launched.push_back(installer.path);
      // Opening the entry under /proc/self/fd reads the file behind the descriptor, even if
      // another file has since taken its path. A failed read is recorded as an empty string and
      // then fails the comparison.
      launched_bytes.push_back(read_file(fmt::format("/proc/self/fd/{}", installer.fd.get())).value_or(""));
      return {};
    };
  }
  // Gives the SHA-256 as 64 lowercase hex digits, two for each of the 32 bytes, which is the form
  // the manifests here use.
  std::string digest(std::string_view data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
    return hex;
  }
  void offer(const std::string& linux_asset, const std::string& windows = "null") {
    // Puts the offer straight into the state without a check request, but through the real
    // manifest reader. The result is dereferenced unchecked, so the asset text must be valid.
    state->inner.lock()->available_update = *updater::read_version_manifest(manifest("0.5.8", linux_asset, windows));
  }
  std::vector<std::string> status_texts() {
    std::vector<std::string> out;
    for (const auto& p : handle->payloads("state-changed")) {
      auto text = (*json_parse(p))["updateStatusText"].get<std::string>();
      // Snapshots are also sent for other changes and then repeat the same text. Only neighbouring
      // repeats are dropped: A, A, B, A becomes A, B, A.
      if (out.empty() || out.back() != text) out.push_back(text);
    }
    return out;
  }
};

TEST_F(UpdateInstall, FallbackAfterA404ThenVerifiedAndLaunched) {
  // The main address fails with a 404, so the install can only succeed by moving on to the
  // fallback address.
  server.on("GET", "/main", {MockResponse::text(404, "")});
  server.on("GET", "/fallback", {MockResponse::text(200, payload)});
  // Numbered placeholders let the server address appear twice while being passed once.
  offer(fmt::format(R"({{"setupUrl":"{0}/main","fallbackSetupUrl":"{0}/fallback","sizeBytes":{1},"sha256":"{2}"}})",
                    server.base_url(), payload.size(), digest(payload)));
  auto reply = run("install_available_update", Json::object());
  ASSERT_TRUE(reply.ok) << reply.payload;
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], staged);
  EXPECT_EQ(launched_bytes[0], payload);
  EXPECT_EQ(banner(), "✨ Vocalith v0.5.8 安装程序已启动，按向导完成覆盖升级即可（配置与词库 100% 保留）");
  auto texts = status_texts();
  std::vector<std::string> expected_start{"正在准备下载 Vocalith v0.5.8…", "正在连接高速下载节点…",
                                          "主节点较慢，自动切换备用高速线路…"};
  // Keeps the fixed indexes below in range. The first three and last four texts are known; the
  // number of progress texts between them depends on how the download arrives, so they are not
  // listed in full.
  ASSERT_GE(texts.size(), 6u);
  EXPECT_EQ(std::vector(texts.begin(), texts.begin() + 3), expected_start);
  EXPECT_TRUE(texts[3].starts_with("正在下载新版安装包 0.")) << texts[3];
  EXPECT_EQ(texts[texts.size() - 4], "正在下载新版安装包 0.7 / 0.7 MB (100%)…");
  EXPECT_EQ(texts[texts.size() - 3], "正在校验安装包完整性 (SHA-256)…");
  EXPECT_EQ(texts[texts.size() - 2], "正在启动 Vocalith v0.5.8 安装程序…");
  EXPECT_EQ(texts.back(), "Vocalith v0.5.8 安装程序已启动");
  EXPECT_FALSE(state->inner.lock()->is_installing_update);
}

TEST_F(UpdateInstall, NothingUnverifiedIsLaunched) {
  server.on("GET", "/setup", {MockResponse::text(200, payload)});
  const std::string url = server.base_url() + "/setup";
  struct Case {
    const char* name;
    std::string linux_asset;
    std::string error;
  };
  // The wrong hash is 64 hex digits long, so it is well formed and fails only when compared with
  // the downloaded bytes. The other two cases lack something the install needs from the manifest.
  const Case cases[] = {
      {"wrong hash", fmt::format(R"({{"setupUrl":"{}","sha256":"{}"}})", url, std::string(64, 'a')),
       "安装包 SHA-256 校验未通过，已中止升级"},
      {"no hash", fmt::format(R"({{"setupUrl":"{}"}})", url), "更新清单缺少有效的 SHA-256 校验值，已中止升级"},
      {"no installer", "null", "更新清单中未包含 Linux 安装包"},
  };
  for (const auto& c : cases) {
    offer(c.linux_asset);
    auto reply = run("install_available_update", Json::object());
    EXPECT_EQ(reply.payload, c.error) << c.name;
    EXPECT_EQ(banner(), "❌ 自动更新失败：" + c.error) << c.name;
    // A failed install keeps the offer, so the user can try again without another check.
    EXPECT_TRUE(state->inner.lock()->available_update.has_value()) << c.name;
  }
  EXPECT_TRUE(launched.empty());
  EXPECT_EQ(file_text(staged), payload) << "the file stays in place whatever the outcome";

  // Without an offer the command is refused before it touches the banner, which is why the marker
  // x must survive.
  state->inner.lock()->available_update.reset();
  state->inner.lock()->status_banner = "x";
  EXPECT_EQ(run("install_available_update", Json::object()).payload, "当前暂无可安装的新版本");
  EXPECT_EQ(banner(), "x");
}

// The manifest's sizeBytes only feeds the progress: a stale one with the right hash installs.
TEST_F(UpdateInstall, AStaleSizeWithTheRightHashInstalls) {
  // One reply for each of the two installs in the loop.
  server.on("GET", "/setup", {MockResponse::text(200, payload), MockResponse::text(200, payload)});
  // The payload is 700,000 bytes, so one stated size is too large and the other too small; neither
  // may end the download early or fail it.
  for (const std::uint64_t stated : {800'000, 600'000}) {
    offer(fmt::format(R"({{"setupUrl":"{}/setup","sizeBytes":{},"sha256":"{}"}})", server.base_url(), stated,
                      digest(payload)));
    auto reply = run("install_available_update", Json::object());
    EXPECT_TRUE(reply.ok) << stated << ": " << reply.payload;
  }
  ASSERT_EQ(launched_bytes.size(), 2u);
  EXPECT_EQ(launched_bytes[1], payload);
}

// The Windows installer cannot run here: a release that offers only that one is still
// reported, and its install fetches nothing, stages nothing and starts nothing.
TEST_F(UpdateInstall, AReleaseWithOnlyAWindowsInstallerIsOfferedButNothingIsFetched) {
  // The Windows installer is really served, so a mistaken download would succeed and show up among
  // the recorded requests.
  server.on("GET", "/setup.exe", {MockResponse::text(200, payload)});
  const std::string windows =
      fmt::format(R"({{"setupUrl":"{}/setup.exe","sizeBytes":{},"sha256":"{}"}})", server.base_url(), payload.size(),
                  digest(payload));
  server.on("GET", "/api/version", {MockResponse::json(200, manifest("0.5.8", "null", windows))});
  auto check = run("check_for_updates", {{"manual", true}});
  ASSERT_TRUE(check.ok) << check.payload;
  EXPECT_EQ(banner(), "🎉 发现新版本 Vocalith v0.5.8（当前 v0.5.7），可一键下载并覆盖升级");
  // The answer to the page shows that there is no Linux asset, although the banner announces the
  // release.
  EXPECT_TRUE((*json_parse(check.payload))["linux"].is_null());

  auto reply = run("install_available_update", Json::object());
  EXPECT_EQ(reply.payload, "更新清单中未包含 Linux 安装包");
  EXPECT_EQ(banner(), "❌ 自动更新失败：更新清单中未包含 Linux 安装包");
  for (const auto& request : server.requests()) EXPECT_EQ(request.target, "/api/version?refresh=1");
  // The staging folder itself must be absent, which shows that the install stopped before
  // preparing any place for the file.
  EXPECT_FALSE(std::filesystem::exists(staged.parent_path()));
  EXPECT_TRUE(launched.empty());
  EXPECT_TRUE(state->inner.lock()->available_update.has_value());
}

TEST_F(UpdateInstall, AStagingFolderOthersMayWriteIsRefused) {
  server.on("GET", "/setup", {MockResponse::text(200, payload)});
  offer(fmt::format(R"({{"setupUrl":"{}/setup","sha256":"{}"}})", server.base_url(), digest(payload)));
  std::filesystem::create_directories(staged.parent_path());
  // Set after creation because the process umask limits the mode of a new directory, but not an
  // explicit permissions call.
  std::filesystem::permissions(staged.parent_path(), std::filesystem::perms::all);
  auto reply = run("install_available_update", Json::object());
  EXPECT_EQ(reply.payload, fmt::format("创建临时更新目录失败：{} 可被其他用户写入", staged.parent_path().string()));
  EXPECT_TRUE(std::filesystem::is_empty(staged.parent_path()));
  // No request at all means the folder is checked before the download starts.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(launched.empty());
}

// A file swapped in while the download finishes is never started.
TEST_F(UpdateInstall, AFileSwappedInDuringTheDownloadIsNeverStarted) {
  server.on("GET", "/setup", {MockResponse::text(200, payload)});
  offer(fmt::format(R"({{"setupUrl":"{}/setup","sha256":"{}"}})", server.base_url(), digest(payload)));
  // The page hears of 100% while the last bytes are being written: the moment to swap.
  struct SwappingHandle : FakeAppHandle {
    std::filesystem::path planted, staged;
    void emit_all(std::string_view event, std::string payload) override {
      // The exists test makes the swap happen once: the rename uses up the planted file, and a
      // later message with 100% would otherwise throw. The rename replaces the path in one step,
      // while a descriptor already open on the download keeps the old file.
      if (payload.find("(100%)") != std::string::npos && std::filesystem::exists(planted))
        std::filesystem::rename(planted, staged);
      FakeAppHandle::emit_all(event, std::move(payload));
    }
  };
  auto swapping = std::make_shared<SwappingHandle>();
  swapping->planted = dir.path / "planted";
  swapping->staged = staged;
  // The prefix is 19 characters, so 19 + 699,981 gives the same 700,000 bytes as the payload and
  // the size cannot reveal the swap. The temporary stream is closed at the end of the statement,
  // so the file is complete before the install runs.
  std::ofstream(swapping->planted) << "planted, same size " << std::string(payload.size() - 19, '!');
  // From here on events go to this handle, not to the fixture's own.
  state->app_handle.replace(swapping);
  auto reply = run("install_available_update", Json::object());
  EXPECT_EQ(reply.payload, "安装包在下载后被替换，已中止升级");
  EXPECT_TRUE(launched.empty());
  EXPECT_TRUE(file_text(staged).starts_with("planted"));  // not ours: left alone
}

// An exception inside a run never leaves updates disabled until the next start.
TEST_F(UpdateInstall, AnExceptionClearsTheRunningFlags) {
  server.on("GET", "/setup", {MockResponse::text(200, payload)});
  offer(fmt::format(R"({{"setupUrl":"{}/setup","sha256":"{}"}})", server.base_url(), digest(payload)));
  // Replaces the recording launcher with one that throws at the last stage, after the download and
  // the verification, when the running flag and the progress are already set.
  ctx.hooks.launch_installer = [](const updater::VerifiedInstaller&) -> std::expected<void, std::string> {
    throw std::runtime_error("launcher exploded");
  };
  // The exception has to come back as a failed reply instead of escaping from the command.
  EXPECT_FALSE(run("install_available_update", Json::object()).ok);
  {
    auto inner = state->inner.lock();
    EXPECT_FALSE(inner->is_installing_update);
    EXPECT_EQ(inner->update_download_progress, 0.0);
    EXPECT_EQ(inner->update_status_text, "");
  }
  // Clearing the state is not enough: the page must also be sent a snapshot with the flag off, or
  // it would go on showing a running install.
  EXPECT_FALSE((*json_parse(handle->payloads("state-changed").back()))["isInstallingUpdate"].get<bool>());

  // The check: the shell fails on the first emission after the flag is set.
  struct ThrowingHandle : FakeAppHandle {
    // Throws on every emission, including any made while cleaning up, so clearing the flag must
    // not depend on a successful one.
    void emit_all(std::string_view, std::string) override { throw std::runtime_error("shell gone"); }
  };
  state->app_handle.replace(std::make_shared<ThrowingHandle>());
  server.on("GET", "/api/version", {MockResponse::json(200, manifest("0.5.8"))});
  EXPECT_FALSE(run("check_for_updates", {{"manual", true}}).ok);
  EXPECT_FALSE(state->inner.lock()->is_checking_update);
  EXPECT_EQ(state->inner.lock()->update_status_text, "");
  // With a working handle back in place, a new check has to succeed, which shows that the failed
  // one left nothing behind that blocks it.
  state->app_handle.replace(handle);
  EXPECT_TRUE(run("check_for_updates", {{"manual", true}}).ok);
}

// A refused request whose body never comes still reports its status.
TEST_F(CloudCommands, AStalledBodyGivesTheStatusText) {
  MockResponse cut = MockResponse::json(500, R"({"error":"never seen"})");
  cut.end = MockResponse::End::close_early;
  MockResponse stalled;
  stalled.status = 500;
  // The second chunk is due after 40 seconds, well past the limit. Joined, the two chunks would be
  // valid JSON with the error late, so a command that waited for the whole body would report that
  // instead of the status.
  stalled.chunks = {{R"({"err)"}, {"or\":\"late\"}", std::chrono::seconds(40)}};
  struct Case {
    const char* name;
    MockResponse reply;
  };
  const Case cases[] = {{"cut off", cut}, {"stalled past the 15 s limit", stalled}};
  for (const auto& c : cases) {
    server.on("POST", "/api/auth/email/send-code", {c.reply});
    // Neither body can be read in full, so the error falls back to the text built from the status
    // code.
    EXPECT_EQ(run("cloud_send_email_code", {{"email", "me@example.com"}}).payload, "云端服务返回 HTTP 500") << c.name;
  }
  // The version check has the same fallback but its own wording, and it returns the error for a
  // silent check too.
  server.on("GET", "/api/version", {cut});
  EXPECT_EQ(run("check_for_updates", {{"manual", false}}).payload, "版本服务返回 HTTP 500");
}

}  // namespace
}  // namespace vl::test
