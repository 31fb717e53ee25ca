/*
 * Checks how replies of the cloud service become records and what the client derives for itself.
 * Reply bodies go through the read functions, which give a value or an error, and some results are
 * turned back into JSON and compared as exact text. Further tests cover the message shown for a
 * failed request, the member order of a request body, and the device id kept in a file between
 * calls.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/cloud/cloud_client.hpp"
#include "core/cloud/cloud_records.hpp"
#include "common/fs.hpp"

namespace vl::cloud {
namespace {

// The smallest user object the reader accepts: just the three required members. Other tests splice
// it into larger replies.
constexpr const char* kProfile = R"({"id":"u1","email":"a@b.c","balanceCny":12})";

TEST(CloudRecords, ProfileReadingTable) {
  struct Case {
    const char* name;
    std::string body;
    bool readable;
  };
  // An optional member may be absent but not null. Integers are judged by their written form, so
  // 1e3 is refused although it equals 1000, and 9223372036854775808 is one more than a signed
  // 64-bit integer can hold.
  const Case cases[] = {
      {"only required members", kProfile, true},
      {"all members", R"({"id":"u","email":"e","balanceCny":1.5,"balanceMicroCny":-3,"totalUsedCny":2,
        "asrSecondsUsed":10,"llmRequestsUsed":4,"isBanned":true,"extra":[1]})", true},
      {"missing balanceCny", R"({"id":"u","email":"e"})", false},
      {"null optional member", R"({"id":"u","email":"e","balanceCny":1,"isBanned":null})", false},
      {"fraction in an integer", R"({"id":"u","email":"e","balanceCny":1,"asrSecondsUsed":1.5})", false},
      {"exponent in an integer", R"({"id":"u","email":"e","balanceCny":1,"asrSecondsUsed":1e3})", false},
      {"integer too large", R"({"id":"u","email":"e","balanceCny":1,"llmRequestsUsed":9223372036854775808})", false},
      {"duplicate member", R"({"id":"u","id":"v","email":"e","balanceCny":1})", false},
      {"duplicate empty member", R"({"id":"u","email":"e","balanceCny":1,"":1,"":2})", false},
      {"wrong type", R"({"id":7,"email":"e","balanceCny":1})", false},
  };
  for (const auto& c : cases) {
    auto body = std::string(R"({"user":)") + c.body + "}";
    EXPECT_EQ(read_me_response(body).has_value(), c.readable) << c.name;
  }
  auto p = read_me_response(std::string(R"({"user":)") + kProfile + "}");
  ASSERT_TRUE(p);
  // Optional members missing from the body come out as zero or false. The balance was sent as 12
  // and is written as 12.0 because it is held as a floating-point number.
  EXPECT_EQ(json_dump(cloud_user_to_json(*p)),
            R"({"id":"u1","email":"a@b.c","balanceCny":12.0,"balanceMicroCny":0,"totalUsedCny":0.0,)"
            R"("asrSecondsUsed":0,"llmRequestsUsed":0,"isBanned":false})");
}

TEST(CloudRecords, WholeBodyMustBeOneValue) {
  const std::string user = std::string(R"({"user":)") + kProfile + "}";
  EXPECT_TRUE(read_me_response("  \n" + user + " \n"));
  EXPECT_FALSE(read_me_response(user + " {}"));
  EXPECT_FALSE(read_me_response(user + "x"));
  EXPECT_FALSE(read_me_response(R"({"user":null})"));
}

TEST(CloudRecords, AuthAndGoogleReplies) {
  // "ok":false still reads successfully: the reader judges the shape of the reply and not its
  // outcome, so a caller must look at `ok` as well.
  auto auth = read_auth_success(std::string(R"({"ok":false,"token":"t","user":)") + kProfile + "}");
  ASSERT_TRUE(auth);
  EXPECT_FALSE(auth->ok);
  EXPECT_FALSE(auth->is_new);
  EXPECT_FALSE(read_auth_success(R"({"ok":true,"token":"t"})"));

  EXPECT_TRUE(read_google_start(R"({"ok":false,"sessionId":"s","authUrl":"u"})"));
  auto start = read_google_start(R"({"ok":true,"sessionId":"s"})");
  ASSERT_FALSE(start);
  // The error has to name the missing member, so that a malformed reply can be traced.
  EXPECT_NE(start.error().find("authUrl"), std::string::npos);

  // Here null is allowed, unlike in the profile, and absent members are written back as null too.
  // Only the status is required.
  auto poll = read_google_poll(R"({"status":"pending","token":null})");
  ASSERT_TRUE(poll);
  EXPECT_EQ(json_dump(google_poll_to_json(*poll)), R"({"status":"pending","token":null,"user":null,"error":null})");
  EXPECT_FALSE(read_google_poll(R"({"token":"t"})"));
  EXPECT_FALSE(read_google_poll(R"({"status":"completed","user":5})"));
}

TEST(CloudRecords, ErrorTextTable) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"error wins over message", 400, R"({"error":"坏","message":"m"})", "坏"},
      {"message alone", 400, R"({"message":"m"})", "m"},
      {"null error, message", 400, R"({"error":null,"message":"m"})", "m"},
      {"blank error hides message", 400, R"({"error":" \u3000","message":"m"})", "云端服务返回 HTTP 400"},
      {"leading spaces kept", 400, R"({"error":"  x"})", "  x"},
      {"unknown member ignored", 403, R"({"message":"m","code":7})", "m"},
      {"html body", 502, "<html>bad gateway</html>", "云端服务返回 HTTP 502"},
      {"member of wrong type", 500, R"({"error":5,"message":"m"})", "云端服务返回 HTTP 500"},
      {"trailing text", 500, R"({"error":"e"} x)", "云端服务返回 HTTP 500"},
      {"empty body", 401, "", "云端服务返回 HTTP 401"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_error_text(c.status, c.body), c.expected) << c.name;
}

TEST(CloudRecords, RequestBodyMembersInNameOrder) {
  // The members are given out of order to show that the output is sorted by name, whatever order
  // the caller uses.
  EXPECT_EQ(cloud_request_body({{"platform", "windows"}, {"email", "a"}, {"deviceId", "d"}, {"code", "1"}}),
            R"({"code":"1","deviceId":"d","email":"a","platform":"windows"})");
}

TEST(CloudDeviceId, KeptTrimmedMadeWhenBlank) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("vl-device-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "cloud_device_id.txt";

  std::ofstream(file) << "  win-abc \n";
  EXPECT_EQ(cloud_device_id(dir), "win-abc");
  EXPECT_EQ(read_file(file).value(), "  win-abc \n");  // the file keeps its content

  std::ofstream(file) << " \n\t";
  auto made = cloud_device_id(dir);
  EXPECT_TRUE(made.starts_with("win-"));
  // The prefix "win-" takes 4 characters and the generated part the other 36.
  EXPECT_EQ(made.size(), 40u);
  EXPECT_EQ(read_file(file).value(), made);
  // A second call must find the stored id; a new one on each call would make the same machine look
  // like a different device.
  EXPECT_EQ(cloud_device_id(dir), made);

  std::ofstream(file) << "abc";
  EXPECT_EQ(cloud_device_id(dir), "abc");  // another form is used unchanged
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vl::cloud
