// The cloud account and update commands against a hostile cloud server: values far longer
// than any real one are refused with the commands' own texts and never reach the state,
// messages are cut, and nothing the server sends back shows the login token it was sent.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "command_fixture.hpp"
#include "core/state/credentials.hpp"
#include "support/mock_http_server.hpp"

namespace vl::test {
namespace {

// 1 << 20 is 1048576 bytes, the number that the manifest refusals below repeat after "invalid
// length".
const std::string kBig(1 << 20, 'x');
// A valid record. Each hostile profile is this one with a single member replaced, so a refusal can
// only come from that member.
constexpr const char* kProfile = R"({"id":"u1","email":"me@example.com","balanceCny":3})";
// No reply or error answer needs more than a few lines.
constexpr std::size_t kMaxAnswerBytes = 8 * 1024;

// Gives a manifest that is valid but for one member. The ones belonging under "windows" are found
// in the sample or named in the condition: "sha256" lands in windows.sha256, "releaseNotes" at the
// top. A new windows member absent from the sample has to be named there, or it would be set at
// the wrong level.
std::string manifest_with(const std::string& member, const std::string& value) {
  Json windows = {{"setupUrl", "https://dl/setup.exe"}, {"fileName", "setup.exe"}};
  Json m = {{"ok", true}, {"version", "0.6"}, {"tag", "v0.6"}, {"windows", windows}};
  if (windows.contains(member) || member == "fallbackSetupUrl" || member == "portableUrl" || member == "sha256")
    m["windows"][member] = value;
  else
    m[member] = value;
  return json_dump(m);
}

// Returns JSON text, not an object, because callers paste it unquoted into a larger body as the
// value of "user".
std::string profile_with(const std::string& member, const std::string& value) {
  Json p = *json_parse(kProfile);
  p[member] = value;
  return json_dump(p);
}

// Runs the real commands against a local HTTP server. The base class has built the state by the
// time the constructor runs, and the address is set there, before any command can send a request.
struct HostileCloud : CommandFixture {
  MockHttpServer server;
  HostileCloud() { state->cloud_base_url = server.base_url(); }

  // Reads the credential store itself, since a login token kept there would not show in the
  // replies or the snapshots.
  std::string token() { return state::read_credential(*fakes.credentials, state::kCloudJwtKey); }
  // Signs in through the verify command, so token and profile are stored the way a login stores
  // them. The jwt is pasted into the JSON unescaped and must hold no quote or backslash. A failed
  // ASSERT leaves only this helper, not the test that called it.
  void sign_in(const std::string& jwt) {
    server.on("POST", "/api/auth/email/verify",
              {MockResponse::json(200, fmt::format(R"({{"ok":true,"token":"{}","user":{}}})", jwt, kProfile))});
    ASSERT_TRUE(run("cloud_verify_email_code", {{"email", "me@example.com"}, {"code", "1"}}).ok);
  }
  // Looks at every snapshot emitted since the fixture was built, not just the last; 0 when there
  // was none.
  std::size_t largest_snapshot() {
    std::size_t largest = 0;
    for (const auto& p : handle->payloads("state-changed")) largest = std::max(largest, p.size());
    return largest;
  }
};

TEST_F(HostileCloud, OverlongValuesAreRefusedAndMessagesCut) {
  struct Case {
    std::string name;
    bool signed_in_first;
    const char* method;
    const char* path;
    MockResponse reply;
    const char* cmd;
    Json args;
    bool ok;
    // Only the beginning is compared, because the rest may hold a parser's reason or a cut text;
    // its length is checked separately.
    std::string answer_start;
  };
  const Json manual = {{"manual", true}};
  std::vector<Case> cases;
  // Each member is tried alone, so one missing length check cannot hide behind another member's
  // refusal.
  for (const char* member : {"version", "tag", "name", "publishedAt", "releaseUrl", "setupUrl", "fallbackSetupUrl",
                             "portableUrl", "fileName", "sha256"}) {
    cases.push_back({fmt::format("manifest {}", member), false, "GET", "/api/version",
                     MockResponse::json(200, manifest_with(member, kBig)), "check_for_updates", manual, false,
                     fmt::format("版本清单解析失败：{}: invalid length 1048576", member)});
  }
  // JSON allows no raw control character in a string, so \x01 breaks the parse after a megabyte of
  // valid text. The size check in the loop then shows that the reason does not carry that text
  // along.
  cases.push_back({"manifest syntax error inside a long text", false, "GET", "/api/version",
                   MockResponse::json(200, R"({"version":"0.6","tag":")" + kBig + "\x01\"}"), "check_for_updates",
                   manual, false, "版本清单解析失败："});
  // Here the long text is the key, which the duplicate-field message quotes. The string ends in a
  // comma so that each caller can append the members of an otherwise valid object.
  const std::string twice = "{\"" + kBig + "\":1,\"" + kBig + "\":2,";
  cases.push_back({"manifest key given twice", false, "GET", "/api/version",
                   MockResponse::json(200, twice + R"("ok":true,"version":"0.6","tag":"v0.6"})"), "check_for_updates",
                   manual, false, "版本清单解析失败：duplicate field `xxxx"});
  cases.push_back({"sign-in key given twice", false, "POST", "/api/auth/email/verify",
                   MockResponse::json(200, twice + fmt::format(R"("ok":true,"token":"t","user":{}}})", kProfile)),
                   "cloud_verify_email_code", {{"email", "me@example.com"}, {"code", "1"}}, false,
                   "登录响应解析失败：duplicate field `xxxx"});
  cases.push_back({"sign-in token", false, "POST", "/api/auth/email/verify",
                   MockResponse::json(200, fmt::format(R"({{"ok":true,"token":"{}","user":{}}})", kBig, kProfile)),
                   "cloud_verify_email_code", {{"email", "me@example.com"}, {"code", "1"}}, false,
                   "登录响应解析失败：token: invalid length"});
  cases.push_back({"sign-in profile id", false, "POST", "/api/auth/email/verify",
                   MockResponse::json(200, fmt::format(R"({{"ok":true,"token":"t","user":{}}})", profile_with("id", kBig))),
                   "cloud_verify_email_code", {{"email", "me@example.com"}, {"code", "1"}}, false,
                   "登录响应解析失败：id: invalid length"});
  // Needs a login first, and so has a profile to lose: the one from sign_in must still be there
  // after the refusal.
  cases.push_back({"refreshed e-mail", true, "GET", "/api/me",
                   MockResponse::json(200, fmt::format(R"({{"user":{}}})", profile_with("email", kBig))),
                   "cloud_refresh_profile", Json::object(), false, "云端账号信息解析失败：email: invalid length"});
  cases.push_back({"Google sign-in page", false, "POST", "/api/auth/google/start",
                   MockResponse::json(200, json_dump(Json{{"ok", true}, {"sessionId", "s"}, {"authUrl", kBig}})),
                   "cloud_start_google_login", Json::object(), false, "Google 登录初始化解析失败：authUrl: invalid length"});
  cases.push_back({"Google session id", false, "POST", "/api/auth/google/start",
                   MockResponse::json(200, json_dump(Json{{"ok", true}, {"sessionId", kBig}, {"authUrl", "https://a"}})),
                   "cloud_start_google_login", Json::object(), false, "Google 登录初始化解析失败：sessionId: invalid length"});
  // The poll answers a bad status or token with the general HTTP text, not with the field's name
  // as the other commands do.
  cases.push_back({"Google poll status", false, "GET", "/api/auth/google/poll",
                   MockResponse::json(200, json_dump(Json{{"status", kBig}})), "cloud_poll_google_login",
                   {{"sessionId", "s"}}, false, "云端服务返回 HTTP 200"});
  cases.push_back({"Google poll token", false, "GET", "/api/auth/google/poll",
                   MockResponse::json(200, fmt::format(R"({{"status":"completed","token":"{}","user":{}}})", kBig, kProfile)),
                   "cloud_poll_google_login", {{"sessionId", "s"}}, false, "云端服务返回 HTTP 200"});
  // The one case that succeeds. The status is usable and only the message is too long, so it is
  // cut and the page goes on polling.
  cases.push_back({"Google poll message is cut", false, "GET", "/api/auth/google/poll",
                   MockResponse::json(200, json_dump(Json{{"status", "pending"}, {"error", kBig}})),
                   "cloud_poll_google_login", {{"sessionId", "s"}}, true, R"({"status":"pending","token":null,)"});
  cases.push_back({"refusal message is cut", false, "POST", "/api/auth/email/send-code",
                   MockResponse::json(429, json_dump(Json{{"error", kBig}})), "cloud_send_email_code",
                   {{"email", "me@example.com"}}, false, "xxxx"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signed_in_first) sign_in("jwt-1");
    // Taken after the sign-in and anew for each case, as the cases share one state and a login
    // made for one is still there for the next.
    const auto user_before = state->inner.lock()->cloud_user;
    server.on(c.method, c.path, {c.reply});
    auto reply = run(c.cmd, c.args);
    EXPECT_EQ(reply.ok, c.ok) << reply.payload.substr(0, 300);
    EXPECT_TRUE(reply.payload.starts_with(c.answer_start)) << reply.payload.substr(0, 300);
    EXPECT_LE(reply.payload.size(), kMaxAnswerBytes);
    EXPECT_LE(banner().size(), state::kMaxBannerBytes);
    // Holds the lock to the end of this round. banner() locks the same state itself, so it has to
    // be called before this line.
    auto inner = state->inner.lock();
    EXPECT_FALSE(inner->available_update) << "nothing is offered from a refused manifest";
    EXPECT_EQ(inner->cloud_user, user_before) << "no profile is kept from a refused record";
  }
  // The profile checks above would not notice a token that was stored although its sign-in was
  // refused.
  EXPECT_NE(token(), kBig);
  // One leaked value would make a snapshot 16 times this limit, while ordinary growth of the state
  // has room.
  EXPECT_LE(largest_snapshot(), 64u * 1024) << "no snapshot carries what the server sent";
}

// Long release notes are the one long text kept: cut, and the manifest is still offered.
TEST_F(HostileCloud, LongReleaseNotesAreCutNotRefused) {
  // 4 << 20 is 4194304 bytes, four times the length that gets the other manifest members refused.
  server.on("GET", "/api/version", {MockResponse::json(200, manifest_with("releaseNotes", std::string(4 << 20, 'n')))});
  auto reply = run("check_for_updates", {{"manual", true}});
  ASSERT_TRUE(reply.ok) << reply.payload.substr(0, 300);
  auto offered = state->inner.lock()->available_update;
  ASSERT_TRUE(offered);
  // The mark is added after the cut, so the limit may be passed by its three UTF-8 bytes.
  EXPECT_LE(offered->release_notes.size(), kMaxOutsideNotesBytes + std::string_view("…").size());
  EXPECT_TRUE(offered->release_notes.ends_with("…"));
}

// A service that repeats the Authorization header in its refusal: the token never reaches
// the answer, the banner or the state.
TEST_F(HostileCloud, AnEchoedTokenIsHidden) {
  struct Case {
    const char* name;
    MockResponse reply;
    std::string answer;
  };
  const std::string jwt = "eyJhbGciOi.secret-login-token";
  // The service's text may stand under "error" or "message", and both ways must be masked. The
  // third body is broken by a raw \x01 right after the token, the place a parser's reason would
  // quote.
  const Case cases[] = {
      {"401 message", MockResponse::json(401, json_dump(Json{{"error", "Invalid token: Bearer " + jwt}})),
       "Invalid token: Bearer ***"},
      {"500 message", MockResponse::json(500, json_dump(Json{{"message", jwt + " 已失效"}})), "*** 已失效"},
      {"unreadable profile quoting it", MockResponse::json(200, R"({"user":")" + jwt + "\x01\"}"),
       "云端账号信息解析失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case signs in again, so it does not depend on what the refusal before it left of the
    // login.
    sign_in(jwt);
    server.on("GET", "/api/me", {c.reply});
    auto reply = run("cloud_refresh_profile", Json::object());
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.payload.starts_with(c.answer)) << reply.payload;
    EXPECT_EQ(reply.payload.find(jwt), std::string::npos) << reply.payload;
    EXPECT_EQ(banner().find(jwt), std::string::npos);
  }
  // Covers the snapshots of the successful sign-ins too: the token must not be in the emitted
  // state even when nothing went wrong.
  for (const auto& p : handle->payloads("state-changed")) EXPECT_EQ(p.find(jwt), std::string::npos);
}

}  // namespace
}  // namespace vl::test
