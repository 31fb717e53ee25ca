// A stop of a transfer ends it wherever it is (waiting for the head, between body pieces,
// or on a server that never answers), without waiting for the client's time-out; a normal
// transfer still reuses its pooled connection.
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "common/http.hpp"
#include "support/mock_http_server.hpp"

namespace vl {
namespace {

using namespace std::chrono_literals;
using test::MockChunk;
using test::MockHttpServer;
using test::MockResponse;

std::shared_ptr<HttpClient> slow_client() {
  // Time-outs far beyond the test's own limit: only the stop can end these transfers.
  return HttpClient::build({.connect_timeout = 60000ms, .total_timeout = 600000ms});
}

TEST(HttpStop, StopEndsTheTransferWhereverItWaits) {
  struct Case {
    const char* name;
    MockResponse response;
    bool stop_after_first_piece;
  };
  const Case cases[] = {
      {"server never answers", [] { auto r = MockResponse::text(200, "x"); r.end = MockResponse::End::stall; return r; }(),
       false},
      {"head delayed", [] { auto r = MockResponse::text(200, "x"); r.delay = 120000ms; return r; }(), false},
      {"between body pieces", MockResponse::sse({{"data: a\n\n", 0ms}, {"data: b\n\n", 120000ms}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockHttpServer server;
    server.enqueue(c.response);
    auto client = slow_client();
    std::stop_source stop;
    HttpRequest request{.url = server.base_url() + "/slow"};
    request.stop = stop.get_token();
    bool got_piece = false;
    if (c.stop_after_first_piece) {
      request.on_body = [&](std::string_view) {
        got_piece = true;
        return true;
      };
    }
    std::jthread stopper([&] {
      if (c.stop_after_first_piece) {
        while (!got_piece) std::this_thread::sleep_for(5ms);
      } else {
        ASSERT_TRUE(server.wait_for_requests(1, 10s));
      }
      stop.request_stop();
    });
    auto result = client->perform(request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpError::Kind::cancelled);
    server.stop();
  }
}

TEST(HttpStop, StopBeforeTheRequestSendsNothing) {
  MockHttpServer server;
  server.enqueue(MockResponse::text(200, "ok"));
  std::stop_source stop;
  stop.request_stop();
  HttpRequest request{.url = server.base_url() + "/x"};
  request.stop = stop.get_token();
  auto result = slow_client()->perform(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpError::Kind::cancelled);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpStop, UnstoppedRequestsShareOnePooledConnection) {
  MockHttpServer server;
  server.enqueue(MockResponse::text(200, "one"));
  server.enqueue(MockResponse::text(200, "two"));
  auto client = slow_client();
  std::stop_source never;
  HttpRequest request{.url = server.base_url() + "/a"};
  request.stop = never.get_token();
  auto first = client->perform(request);
  auto second = client->perform(request);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "one");
  EXPECT_EQ(second->body, "two");
  EXPECT_EQ(server.connection_count(), 1u);
}

// A pooled connection idle for longer than the client's age limit is not used again: a
// server or a middlebox may have dropped it meanwhile without a word.
TEST(HttpPool, IdleConnectionsPastTheirAgeAreDropped) {
  MockHttpServer server;
  server.on("GET", "/a", {MockResponse::text(200, "ok")});
  auto client = HttpClient::build({.connect_timeout = 5000ms, .max_idle_age = std::chrono::seconds(1)});
  HttpRequest request{.url = server.base_url() + "/a"};
  ASSERT_TRUE(client->perform(request));
  ASSERT_TRUE(client->perform(request));
  EXPECT_EQ(server.connection_count(), 1u) << "a fresh idle connection is reused";
  // The library counts whole seconds and drops a connection idle for more than the limit.
  std::this_thread::sleep_for(2200ms);
  ASSERT_TRUE(client->perform(request));
  EXPECT_EQ(server.connection_count(), 2u);
}

}  // namespace
}  // namespace vl
