// The mock server is what every network test stands on, so its scripts are checked
// through the program's own HTTP client.
#include <gtest/gtest.h>

#include "common/http.hpp"
#include "support/mock_http_server.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;

// Each call builds a separate client. A test that counts connections must therefore hold on to one
// client instead of calling this again.
std::shared_ptr<HttpClient> client() {
  return HttpClient::build({.connect_timeout = 2000ms, .total_timeout = 5000ms,
                            .proxy = ProxyMode::direct});
}

TEST(MockHttpServer, RecordsRequestsAndFollowsScripts) {
  MockHttpServer server;
  // The path is matched without the query: the request goes to /v1/x?q=1 and still finds this
  // script, while the recorded target keeps the query.
  server.on("POST", "/v1/x", {MockResponse::json(400, R"({"e":1})"), MockResponse::json(200, "{}")});
  auto http = client();
  HttpRequest post{.method = "POST", .url = server.base_url() + "/v1/x?q=1",
                   .headers = {{"Authorization", "Bearer k"}}, .body = "hello"};
  auto first = http->perform(post);
  auto second = http->perform(post);
  auto third = http->perform(post);
  // Checked before the results are dereferenced, since a failed call holds an error and no
  // response.
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->status, 400);
  EXPECT_EQ(first->body, R"({"e":1})");
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(third->status, 200);  // the last scripted answer repeats

  // No script covers this method and path. The server answers 404 and still records the request,
  // which makes it the fourth.
  auto head = http->perform({.method = "HEAD", .url = server.base_url() + "/other"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/x?q=1");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer k");
  EXPECT_EQ(seen[0].body, "hello");
  EXPECT_EQ(seen[3].method, "HEAD");
  EXPECT_EQ(server.connection_count(), 1u);  // the client kept its connection warm
}

TEST(MockHttpServer, StreamsChunksAndEndsAsScripted) {
  struct Case {
    const char* name;
    MockResponse::End end;
    bool ok;
    std::string received;
  };
  // The cut-off row receives the same bytes as the complete one and still fails, because the body
  // was not ended properly. A stalled answer delivers nothing, not even the chunks it was given.
  const Case cases[] = {
      {"complete", MockResponse::End::complete, true, "data: \xE4\xBD\xA0\r\n\r\n"},
      {"cut off", MockResponse::End::close_early, false, "data: \xE4\xBD\xA0\r\n\r\n"},
      {"stall", MockResponse::End::stall, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockHttpServer server;
    // A character split across chunks, as real streams do.
    server.enqueue(MockResponse::sse({{"data: \xE4"}, {"\xBD\xA0\r\n", 20ms}, {"\r\n"}}, c.end));
    std::string got;
    // The request's own 500 ms overrides the client's 5000 ms, which keeps the stall case short
    // yet leaves room for the 20 ms chunk delay.
    auto r = client()->perform({.method = "POST", .url = server.base_url() + "/s",
                                .timeout = 500ms,
                                .on_body = [&](std::string_view piece) {
                                  // Pieces are joined, so the check does not depend on how the
                                  // body is sliced on arrival.
                                  got.append(piece);
                                  return true;
                                }});
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(got, c.received);
    if (c.end == MockResponse::End::stall) {
      // The error may be read only after the result is known to hold one.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, HttpError::Kind::timeout);
    }
  }
}

}  // namespace
}  // namespace vl::test
