/*
 * Checks how often a pre-warm may go out and what it sends. claim_volc_prewarm is tested alone
 * with chosen times; prewarm_volc_service runs against a local mock server, its request on a
 * one-thread pool that is joined before the server's record is read. Both depend on the slot that
 * holds the time of the last claim.
 */
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "audio/volc_asr/volc_prewarm.hpp"
#include "common/http_clients.hpp"
#include "support/mock_http_server.hpp"

namespace vl::volc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(VolcPrewarm, TwentyFiveWholeSecondsBetweenRequests) {
  struct Case {
    const char* name;
    std::optional<Clock::duration> since_last;  // nullopt: never pre-warmed
    bool goes;
  };
  const Case cases[] = {
      {"first ever", std::nullopt, true},
      {"10 s later", 10s, false},
      {"24.9 s later", 24900ms, false},
      {"25.0 s later", 25s, true},
      {"30 s later", 30s, true},
      {"clock behind the last", -1s, false},
  };
  auto now = Clock::now();
  for (const auto& c : cases) {
    VolcPrewarmSlot slot;
    if (c.since_last) slot.at = now - *c.since_last;
    auto before = slot.at;
    EXPECT_EQ(claim_volc_prewarm(slot, now), c.goes) << c.name;
    // A refused claim must leave the old time alone, or frequent calls would keep pushing the next
    // pre-warm back.
    EXPECT_EQ(slot.at, c.goes ? std::optional(now) : before) << c.name;
  }
}

TEST(VolcPrewarm, OneHeadToTheServiceRoot) {
  test::MockHttpServer server;
  server.on("HEAD", "/", {test::MockResponse::text(405, "")});
  boost::asio::thread_pool pool(1);
  auto context = make_volc_stream_context(build_prewarm_client());
  VolcHosts hosts{"127.0.0.1:" + std::to_string(server.port()), "unused", false};

  prewarm_volc_service(pool.get_executor(), *context, "   ", hosts);
  EXPECT_FALSE(context->last_prewarm->at) << "a blank key sends nothing";
  prewarm_volc_service(pool.get_executor(), *context, "key", hosts);
  // Comes well within 25 s of the call before it, so the slot refuses it and the server counts one
  // request.
  prewarm_volc_service(pool.get_executor(), *context, "key", hosts);
  pool.join();
  ASSERT_EQ(server.request_count(), 1u);
  auto request = server.requests()[0];
  EXPECT_EQ(request.method, "HEAD");
  EXPECT_EQ(request.target, "/");
  EXPECT_TRUE(context->last_prewarm->at);
}

}  // namespace
}  // namespace vl::volc
