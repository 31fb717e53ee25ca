/*
 * Runs whole dictation sessions against a local mock WebSocket server: start_volc_stream connects,
 * queue_volc_audio feeds samples, finish_volc_stream waits for the final text, and the engine
 * hooks receive partials and failures. The fixture keeps one VolcStreamContext, on which a test
 * may start several sessions in turn. Where the server plays a part, its script is queued before
 * start, because connections take scripts in order. The failure tests share a pattern: wait for
 * the session to end, then check that the engine heard one reason and that finish gives no text.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <future>
#include <regex>

#include "audio/engine/recording_state.hpp"
#include "audio/volc_asr/volc_frame.hpp"
#include "audio/volc_asr/volc_queue.hpp"
#include "audio/volc_asr/volc_request.hpp"
#include "audio/volc_asr/volc_session.hpp"
#include "support/mock_ws_server.hpp"
#include "volc_test_support.hpp"

namespace vl::volc {
namespace {

using namespace std::chrono_literals;
using test::MockWsAction;
using test::MockWsConnection;
using test::MockWsScript;
using Kind = test::MockWsAction::Kind;

// The engine's side as the engine wires it: the capture record decides, then the callback.
struct Engine {
  RecordingSlot recording;
  // Guards live and failures, which the hooks fill from the session's tasks while the test body
  // reads them. The recording has its own mutex, and no hook holds both.
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> live;
  std::vector<std::string> failures;

  Engine() {
    recording.state.recording = true;
    recording.state.streaming = true;
  }
  // The struct is filled by position: first the decision on a partial, then its delivery, then the
  // failure. The first returns whether the text is worth passing on, which is what keeps repeats
  // out of live. The lambdas hold a bare pointer to this Engine, so it has to outlive the sessions
  // that use them.
  VolcEngineHooks hooks() {
    return {[this](const std::string& text, bool definite) {
              std::lock_guard lock(recording.mutex);
              return record_streamed_partial(recording.state, text, definite);
            },
            [this](const std::string& text, bool definite) {
              std::lock_guard lock(mutex);
              live.emplace_back(text, definite);
            },
            [this](const std::string& message) {
              std::lock_guard lock(mutex);
              failures.push_back(message);
            }};
  }
  std::vector<std::string> failures_now() {
    std::lock_guard lock(mutex);
    return failures;
  }
};

class VolcSessionTest : public ::testing::Test {
 protected:
  test::Runtime runtime;
  test::MockWsServer server;
  // No pre-warm client is given, as these tests make no pre-warm request.
  std::shared_ptr<VolcStreamContext> context = make_volc_stream_context(nullptr);
  Engine engine;
  // Short limits, because several tests expect a session with a mute or vanished service to be
  // gone within two or three seconds.
  VolcSessionOptions options{{}, 1000ms, 300ms, 800ms};

  // An empty endpoint_url is replaced by the mock server's address, so a test names a URL only
  // when the address itself is under test.
  void start(VolcStreamRequest request) {
    if (request.endpoint_url.empty()) request.endpoint_url = server.url();
    start_volc_stream(runtime.executor(), context, std::move(request), engine.hooks(), options);
  }
  std::optional<std::string> finish(std::chrono::milliseconds wait = 1000ms) {
    return runtime.run(finish_volc_stream(context, wait)).text;
  }
  // Connections are numbered in order of arrival over the whole test. With frames 0 this waits
  // just for the connection to exist, which suits a server that reads nothing.
  bool wait_connection(size_t frames, size_t index = 0) {
    return server.wait_for([&](const auto& c) { return c.size() > index && c[index].frames.size() >= frames; });
  }
  // The session task holds its own reference to the context until it has ended.
  bool wait_session_end(std::chrono::milliseconds limit = 3s) {
    auto until = std::chrono::steady_clock::now() + limit;
    // The fixture's own pointer accounts for one use; anything above that is a running session. A
    // test that copied the context would make this wait run to its limit.
    while (context.use_count() > 1) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

// Answers the last audio frame with one result whose flags, 2, mark it as final.
MockWsScript final_on_last(std::string text) {
  MockWsScript script;
  script.on_last_audio = {MockWsAction::binary(test::server_result_frame(test::result_json(text, true), 2))};
  return script;
}

// Skips the 8-byte header. A payload that does not unpack becomes "<bad>", so the comparison fails
// with a readable value.
std::string gunzip_payload(const std::string& frame) { return gzip_decompress(frame.substr(8)).value_or("<bad>"); }

// The third group must start with the version digit 4 and the fourth with 8, 9, a or b, the
// variant. Upper-case digits are refused.
bool is_uuid_v4(const std::string& text) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, uuid);
}

TEST_F(VolcSessionTest, WireOfOneDictation) {
  server.enqueue(final_on_last("你好。"));
  std::vector<std::string> hot_words{"张三", "K8s"};
  std::vector<std::string> dialog{"上一句"};
  start({"", "  secret-key \n", false, hot_words, dialog});
  std::vector<int16_t> audio(5000 + 700);
  // The product wraps at 16 bits, but 37 is odd, so no value repeats within 65536 samples. A lost,
  // doubled or swapped chunk therefore shows up in the final comparison.
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<int16_t>(i * 37 - 20000);
  queue_volc_audio(*context, std::span(audio).first(5000));
  queue_volc_audio(*context, std::span(audio).subspan(5000));
  EXPECT_EQ(finish(), "你好。");

  // Six frames: the opening request, four full chunks and the rest, which goes out as the last
  // frame.
  ASSERT_TRUE(server.wait_for([](const auto& c) { return !c.empty() && c[0].frames.size() == 6; }));
  MockWsConnection connection = server.connections()[0];
  EXPECT_EQ(connection.target, "/api/v3/sauc/bigmodel_async");
  EXPECT_EQ(connection.header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(connection.header("x-api-key"), "secret-key");
  EXPECT_EQ(connection.header("x-api-resource-id"), "volc.seedasr.sauc.duration");
  EXPECT_FALSE(connection.has_header("authorization"));
  EXPECT_TRUE(is_uuid_v4(connection.header("x-api-connect-id")));
  EXPECT_TRUE(is_uuid_v4(connection.header("x-api-request-id")));
  EXPECT_NE(connection.header("x-api-connect-id"), connection.header("x-api-request-id"));

  const auto& frames = connection.frames;
  EXPECT_EQ(frames[0].substr(0, 4), std::string("\x11\x10\x11\x00", 4));
  EXPECT_EQ(gunzip_payload(frames[0]), build_volc_request_json(hot_words, dialog));
  struct Expected {
    std::string head;
    size_t pcm;
  };
  // 5700 samples are 11400 bytes. The first call's 10000 bytes give three chunks of 1920 and one
  // of 3200, leaving 1040; the second adds 1400. The 2440 pending bytes are too few for a chunk
  // and travel in the 0x22 frame that finish sends.
  const Expected audio_frames[] = {{std::string("\x11\x20\x01\x00", 4), 1920},
                                   {std::string("\x11\x20\x01\x00", 4), 1920},
                                   {std::string("\x11\x20\x01\x00", 4), 1920},
                                   {std::string("\x11\x20\x01\x00", 4), 3200},
                                   {std::string("\x11\x22\x01\x00", 4), 11400 - 8960}};
  std::string sent_pcm;
  for (size_t i = 0; i < std::size(audio_frames); ++i) {
    EXPECT_EQ(frames[i + 1].substr(0, 4), audio_frames[i].head) << "frame " << i + 1;
    std::string pcm = gunzip_payload(frames[i + 1]);
    EXPECT_EQ(pcm.size(), audio_frames[i].pcm) << "frame " << i + 1;
    sent_pcm += pcm;
  }
  std::string queued(reinterpret_cast<const char*>(audio.data()), audio.size() * 2);  // little-endian host
  EXPECT_EQ(sent_pcm, queued);
}

// A direct connection sends its key in the x-api- headers, a proxied one a bearer token. A
// credential with a character that a header cannot carry costs only that header: the connection is
// still made, and the service is left to refuse it.
TEST_F(VolcSessionTest, RouteHeaders) {
  struct Case {
    const char* name;
    bool proxy;
    std::string credential;
    std::vector<std::pair<std::string, std::string>> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"direct", false, " k ", {{"x-api-key", "k"}, {"x-api-resource-id", "volc.seedasr.sauc.duration"}},
       {"authorization"}},
      {"proxy", true, "tok", {{"authorization", "Bearer tok"}}, {"x-api-key", "x-api-resource-id"}},
      {"key with a line break is left out", false, "a\nb", {}, {"x-api-key"}},
      {"token with NUL is left out", true, std::string("t\0k", 3), {}, {"authorization"}},
  };
  // Collects both ids of each session; with four cases the set must hold eight, so one repeated id
  // anywhere makes it smaller.
  std::set<std::string> ids;
  size_t index = 0;
  for (const auto& c : cases) {
    server.enqueue(final_on_last("ok"));
    start({"", c.credential, c.proxy, {}, {}});
    EXPECT_EQ(finish(), "ok") << c.name << ": the connection proceeds";
    ASSERT_TRUE(server.wait_for([&](const auto& all) { return all.size() > index; }));
    auto connection = server.connections()[index++];
    for (const auto& [name, value] : c.present) EXPECT_EQ(connection.header(name), value) << c.name;
    for (const auto& name : c.absent) EXPECT_FALSE(connection.has_header(name)) << c.name << " " << name;
    ids.insert(connection.header("x-api-connect-id"));
    ids.insert(connection.header("x-api-request-id"));
  }
  EXPECT_EQ(ids.size(), 2 * std::size(cases)) << "fresh ids per session";
}

TEST_F(VolcSessionTest, PartialsThenFinal) {
  MockWsScript script;
  // Of these seven messages five are binary results and count as server frames, the one that is
  // not JSON included. The first text is trimmed to "你", which makes the next two repeats of it.
  script.on_open = {
      MockWsAction::binary(test::server_result_frame(test::result_json(" 你 "), 1)),
      MockWsAction::of(Kind::ping),
      {Kind::text, "{}"},
      MockWsAction::binary(test::server_result_frame(test::result_json("你"), 1)),
      MockWsAction::binary(test::server_result_frame(test::result_json("你"), 1)),
      MockWsAction::binary(test::server_result_frame("not json", 1)),
      MockWsAction::binary(test::server_result_frame(test::result_json("你好", true), 1)),
  };
  // The JSON here has no definite flag; the final flag in the frame header (3) is what makes the
  // engine receive the text as definite.
  script.on_last_audio = {MockWsAction::binary(test::server_result_frame(test::result_json("你好。"), 3))};
  server.enqueue(script);
  start({"", "k", false, {}, {}});
  ASSERT_TRUE(wait_connection(1));
  auto deadline = std::chrono::steady_clock::now() + 3s;
  // Waits until all five results have been read. A finish called sooner would race with the
  // partials, and the list of live texts could not be predicted.
  while (context->server_frame_count->load() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(finish(), "你好。");
  std::vector<std::pair<std::string, bool>> expected{{"你", false}, {"你好", true}, {"你好。", true}};
  EXPECT_EQ(engine.live, expected) << "repeats without the definite flag are not passed on";
  EXPECT_EQ(context->server_frame_count->load(), 6u) << "pings and text do not count";
  EXPECT_EQ(engine.recording.state.live_text, "你好。");
  EXPECT_TRUE(engine.failures_now().empty());
}

TEST_F(VolcSessionTest, FinalBeforeFinishSendsNoLastFrame) {
  MockWsScript script;
  // Flags 2 make this a final result although no audio has been sent, so the session ends by
  // itself and finish finds the text ready.
  script.on_open = {MockWsAction::binary(test::server_result_frame(test::result_json("早到"), 2))};
  server.enqueue(script);
  start({"", "k", false, {}, {}});
  ASSERT_TRUE(wait_session_end(10s));
  // A finish that sent a last frame would wait for its answer up to the limit: a long limit
  // tells the two apart however slowly the machine runs.
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(finish(30s), "早到");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 15s);
  // The session may have dropped the socket without waiting for the server: the server has
  // read all it was sent once it sees the connection end.
  ASSERT_TRUE(server.wait_for([](const auto& c) { return !c.empty() && c[0].ended; }, 10s));
  EXPECT_EQ(server.connections()[0].frames.size(), 1u) << "only the opening request";
}

TEST_F(VolcSessionTest, FinishOutcomes) {
  auto partial = MockWsAction::binary(test::server_result_frame(test::result_json("半句"), 1));
  struct Case {
    const char* name;
    MockWsScript script;
    std::optional<std::string> expected;
    bool complete;  // the service's final result came: the text is all there is
    std::string failure = "";  // the session failed, and why
  };
  MockWsScript silent_after_partial;
  silent_after_partial.on_open = {partial};
  MockWsScript empty_final;
  // An empty final does not wipe out the partial: the text stays "半句", and complete tells the
  // caller that nothing more would have come.
  empty_final.on_open = {partial};
  empty_final.on_last_audio = {MockWsAction::binary(test::server_result_frame(test::result_json(""), 2))};
  MockWsScript textless_final;
  textless_final.on_open = {partial};
  textless_final.on_last_audio = {MockWsAction::binary(test::server_result_frame("", 2))};
  // A partial arrives here too, yet no text is expected. A failed session yields its reason
  // instead of half a sentence, unlike a silent one, which hands over what it has.
  MockWsScript error_in_the_wait;
  error_in_the_wait.on_open = {partial};
  error_in_the_wait.on_last_audio = {MockWsAction::binary(test::server_error_frame("quota exceeded", true))};
  MockWsScript closed_in_the_wait;
  closed_in_the_wait.on_last_audio = {MockWsAction::of(Kind::close_and_stay)};
  const Case cases[] = {
      {"silent service", MockWsScript{}, std::nullopt, false},
      {"silent after a partial", silent_after_partial, "半句", false},
      {"final with empty text", empty_final, "半句", true},
      {"final without payload", textless_final, "半句", true},
      // The session's own reason reaches the finish, which the engine's switch no longer can.
      {"error while the finish waits", error_in_the_wait, std::nullopt, false, "quota exceeded"},
      {"Close while the finish waits", closed_in_the_wait, std::nullopt, false, "连接中断：服务端提前关闭了连接"},
  };
  for (const auto& c : cases) {
    {
      // A session from an earlier case may still be winding down, as not every case waits for its
      // end, so the list is cleared under the lock.
      std::lock_guard lock(engine.mutex);
      engine.failures.clear();
    }
    server.enqueue(c.script);
    // Read before start: the connections of earlier cases stay in the list, so the new one is at
    // this index.
    size_t index = server.connections().size();
    start({"", "k", false, {}, {}});
    ASSERT_TRUE(server.wait_for([&](const auto& all) { return all.size() > index; }));
    // The expected text comes from the partial, so finish must not be called before it has
    // arrived. The loop relies on the frame count beginning at zero for each session; a count left
    // from the case before would end it at once.
    if (c.expected) {
      auto deadline = std::chrono::steady_clock::now() + 3s;
      while (context->server_frame_count->load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
    }
    // A final that comes ends the wait at once: a long limit costs nothing there.
    const VolcFinal final = runtime.run(finish_volc_stream(context, c.complete || !c.failure.empty() ? 3000ms : 150ms));
    EXPECT_EQ(final.text, c.expected) << c.name;
    EXPECT_EQ(final.complete, c.complete) << c.name;
    EXPECT_EQ(final.failure, c.failure) << c.name;
    if (!c.failure.empty()) EXPECT_TRUE(wait_session_end()) << c.name;  // the engine is told after the finish
    EXPECT_EQ(engine.failures_now(), c.failure.empty() ? std::vector<std::string>{} : std::vector{c.failure}) << c.name;
  }
}

TEST_F(VolcSessionTest, SilentServiceWaitsTheEnginesLimit) {
  server.enqueue(MockWsScript{});
  start({"", "k", false, {}, {}});
  ASSERT_TRUE(wait_connection(1));
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(finish(kVolcFinishWait), std::nullopt);
  auto waited = std::chrono::steady_clock::now() - begun;
  // The lower bound shows that finish really uses the limit it is given; the upper one leaves room
  // for a slow machine.
  EXPECT_GE(waited, 1200ms);
  EXPECT_LT(waited, 2500ms);
}

TEST_F(VolcSessionTest, ErrorFrameHandsOverOnce) {
  MockWsScript script;
  script.on_open = {MockWsAction::binary(test::server_error_frame("quota exceeded", true)),
                    MockWsAction::binary(test::server_error_frame("again", false))};
  server.enqueue(script);
  start({"", "k", false, {}, {}});
  // Both error frames have been sent by the time the session is over, so a second report would
  // already be in the list.
  ASSERT_TRUE(wait_session_end());
  EXPECT_EQ(engine.failures_now(), std::vector<std::string>{"quota exceeded"});
  EXPECT_TRUE(context->stream_failed->load());
  // Error frames are not counted as server frames; the count covers results.
  EXPECT_EQ(context->server_frame_count->load(), 0u);
  std::vector<int16_t> audio(4000);
  queue_volc_audio(*context, audio);
  EXPECT_TRUE(context->live_state->state.pending_pcm.empty()) << "no audio queued after the failure";
  EXPECT_EQ(finish(), std::nullopt);
}

TEST_F(VolcSessionTest, ConnectionFailures) {
  // A server started only to obtain a port and then stopped, so that connecting to it is refused.
  test::MockWsServer closed;
  std::string closed_url = closed.url();
  closed.stop();
  struct Case {
    const char* name;
    MockWsScript::Upgrade upgrade;
    std::string url;
    std::string text;  // in the user's language, with the cause
  };
  // The stalled and refused rows come first for a reason. The rows with another address leave
  // their scripts unused in the queue, and a row after them that needed its own script would be
  // handed an older one.
  const Case cases[] = {
      {"stalled upgrade", MockWsScript::Upgrade::stall, "", "连接超时"},
      {"refused upgrade", MockWsScript::Upgrade::refuse, "", "连接失败：服务端拒绝了连接（HTTP 403）"},
      {"nobody listening", MockWsScript::Upgrade::accept, closed_url, "连接失败：服务器拒绝连接"},
      {"not a WebSocket URL", MockWsScript::Upgrade::accept, "http://127.0.0.1:1/x",
       "无效地址：不支持的协议「http」（只支持 ws 与 wss）"},
      {"no URL at all", MockWsScript::Upgrade::accept, "::", "无效地址：不是有效的网址"},
      {"TLS to a plain server", MockWsScript::Upgrade::accept,
       "wss://127.0.0.1:" + std::to_string(server.port()) + "/api/v3/sauc/bigmodel_async",
       "连接失败：服务器断开了连接"},
  };
  for (const auto& c : cases) {
    // Only the stalled upgrade waits for the limit; the others fail by themselves, however
    // slowly a busy machine gets there.
    options.connect_timeout = c.upgrade == MockWsScript::Upgrade::stall ? 300ms : 10000ms;
    MockWsScript script;
    script.upgrade = c.upgrade;
    server.enqueue(script);
    // The previous session has ended by now, so no hook can be writing while the list is cleared.
    engine.failures.clear();
    start({c.url, "k", false, {}, {}});
    ASSERT_TRUE(wait_session_end(12s)) << c.name;
    auto failures = engine.failures_now();
    ASSERT_EQ(failures.size(), 1u) << c.name;
    EXPECT_EQ(failures[0], c.text) << c.name;
    EXPECT_EQ(finish(), std::nullopt) << c.name;
  }
}

TEST_F(VolcSessionTest, EndedSessionCannotWriteIntoTheNext) {
  // The first service answers late: a partial and an error frame arrive after the next
  // dictation has started.
  MockWsScript late;
  // The delay puts the old partial 400 ms after the first frame, with the error behind it. By then
  // the second session has taken over the same context.
  late.after_frame[1] = {MockWsAction::binary(test::server_result_frame(test::result_json("旧的"), 1), 400ms),
                         MockWsAction::binary(test::server_error_frame("old failure", false))};
  server.enqueue(late);
  server.enqueue(final_on_last("新的"));
  start({"", "k", false, {}, {}});
  ASSERT_TRUE(wait_connection(1, 0));
  start({"", "k", false, {}, {}});
  ASSERT_TRUE(wait_connection(1, 1));
  // Outlasts the 400 ms delay, so the late frames are out before the checks below. Without the
  // sleep those would pass simply because nothing had arrived yet.
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(context->stream_failed->load());
  // The new session has received nothing so far; a count of 1 would mean that the old partial had
  // been credited to it.
  EXPECT_EQ(context->server_frame_count->load(), 0u);
  EXPECT_EQ(finish(), "新的");
  EXPECT_TRUE(engine.failures_now().empty());
  for (const auto& [text, definite] : engine.live) EXPECT_NE(text, "旧的");
  EXPECT_TRUE(server.wait_for([](const auto& c) { return c[0].close_received || c[0].ended; }))
      << "the first connection was closed";
}

TEST_F(VolcSessionTest, UnansweredCloseDoesNotLeakTheSession) {
  MockWsScript deaf;
  deaf.on_open = {MockWsAction::of(Kind::deaf)};
  server.enqueue(deaf);
  start({"", "k", false, {}, {}});
  // Asks for no frames, since a server that has stopped reading records none.
  ASSERT_TRUE(wait_connection(0));
  EXPECT_EQ(finish(50ms), std::nullopt);  // posts the last frame, then Close
  EXPECT_TRUE(wait_session_end(2s)) << "the reader gave up on the Close answer";
  // The user's own finish ended this session, so an unanswered Close is no failure to report.
  EXPECT_TRUE(engine.failures_now().empty());
}

}  // namespace
}  // namespace vl::volc

namespace vl::volc {
namespace {

// A connection that the service drops mid-dictation without a Close is a failure of the
// session, so the engine moves the rest of the speech to the local recogniser.
TEST_F(VolcSessionTest, DroppedConnectionIsASessionFailure) {
  MockWsScript script;
  script.on_open = {MockWsAction::binary(test::server_result_frame(test::result_json("半句"), 1)),
                    MockWsAction::of(Kind::drop)};
  server.enqueue(script);
  start({"", "k", false, {}, {}});
  ASSERT_TRUE(wait_session_end());
  auto failures = engine.failures_now();
  ASSERT_EQ(failures.size(), 1u);
  // Only the prefix is fixed; what follows names the cause of the drop and may differ from run to
  // run.
  EXPECT_TRUE(failures[0].starts_with("连接中断：")) << failures[0];
  EXPECT_TRUE(context->stream_failed->load());
}

// A service that ends the session before its final result, politely or not, has failed it:
// the session and its socket end within the idle limit even when the service never lets the
// connection go, and the engine moves the rest of the speech to the local recogniser.
TEST_F(VolcSessionTest, ServiceThatEndsTheSessionEarlyFailsIt) {
  auto partial = MockWsAction::binary(test::server_result_frame(test::result_json("半句"), 1));
  struct Case {
    const char* name;
    Kind ending;
    std::string failure;
  };
  // A WebSocket length field has 64 bits with the top one zero, so 2^63 - 1 is the largest size a
  // header can announce. The session must fail on the announcement, as the data itself never
  // comes. The two Close rows share a text: whether the service then hangs up makes no difference
  // to the engine.
  const Case cases[] = {
      {"Close, then hangs up", Kind::close, "连接中断：服务端提前关闭了连接"},
      {"Close, then keeps the connection", Kind::close_and_stay, "连接中断：服务端提前关闭了连接"},
      {"a frame of 2^63 - 1 bytes announced", Kind::huge_frame, "连接中断：服务端发来无法接收的数据"},
      {"silence, pings unanswered", Kind::deaf, "连接中断：服务端长时间无响应"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MockWsScript script;
    script.on_open = {partial, MockWsAction::of(c.ending)};
    server.enqueue(script);
    engine.failures.clear();
    auto begun = std::chrono::steady_clock::now();
    start({"", "k", false, {}, {}});
    ASSERT_TRUE(wait_session_end(3s)) << "the session is still alive";
    // Tighter than the 3 s wait above, so a session that ends late fails here, and one that never
    // ends fails there.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
    auto failures = engine.failures_now();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], c.failure);
    EXPECT_TRUE(context->stream_failed->load());
    EXPECT_EQ(finish(), std::nullopt) << "a failed session gives no final text";
  }
}

// A resolver that does not answer does not hold the session past its connect limit.
TEST_F(VolcSessionTest, SlowNameResolutionEndsAtTheConnectLimit) {
  // The promise lets the test decide when the resolver returns. It and the answered flag are held
  // through shared pointers and captured by value, because the resolver may still be running when
  // the session is gone.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  options.connect_timeout = 300ms;
  options.resolve = [released, answered](const std::string&, const std::string&)
      -> std::expected<VolcEndpoints, std::string> {
    released.wait();  // a dead DNS server
    answered->store(true);
    return std::unexpected(std::string("late"));
  };
  start({"ws://resolver.invalid:1/api", "k", false, {}, {}});
  ASSERT_TRUE(wait_session_end());
  // Has to come before the release below: the flag can still be false only because the session
  // gave up while the resolver was blocked.
  EXPECT_FALSE(answered->load()) << "the session waited for the resolver";
  EXPECT_EQ(engine.failures_now(), std::vector<std::string>{"连接超时"});
  // Frees the thread that is blocked in the resolver; it would otherwise wait forever.
  release->set_value();
}

TEST(VolcResolve, AnswersOrGivesUpAtTheDeadline) {
  boost::asio::io_context io;
  // Two levels of outcome: an empty optional means the deadline passed, while the expected inside
  // it is the resolver's own answer or error.
  std::vector<std::optional<std::expected<VolcEndpoints, std::string>>> results;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Arguments are named first: g++ 12 frees temporaries of a co_await expression twice.
        std::string local = "127.0.0.1", port80 = "80", unknown = "x", port1 = "1";
        // Blocks until the test releases it, which happens only after io.run() has returned.
        VolcResolveFn slow = [released](const std::string&, const std::string&)
            -> std::expected<VolcEndpoints, std::string> {
          released.wait();
          return VolcEndpoints{};
        };
        auto soon = std::chrono::steady_clock::now() + 5s;
        auto first = co_await resolve_until(ex, local, port80, soon);
        results.push_back(std::move(first));
        auto cut = std::chrono::steady_clock::now() + 100ms;
        auto second = co_await resolve_until(ex, unknown, port1, cut, slow);
        results.push_back(std::move(second));
      },
      boost::asio::detached);
  // Returns once the coroutine has finished. If resolve_until ran the resolver on this thread, or
  // kept the io_context busy until it answered, this call would never come back, as the release is
  // on the next line.
  io.run();
  release->set_value();
  ASSERT_EQ(results.size(), 2u);
  // The outer check is for the deadline, the inner for the resolver; both must hold before the
  // endpoint list is read.
  ASSERT_TRUE(results[0] && *results[0]);
  EXPECT_EQ((*results[0])->front().port(), 80);
  EXPECT_FALSE(results[1]);
}

}  // namespace
}  // namespace vl::volc

namespace vl::volc {
namespace {

// A service that reads nothing and answers nothing, while the user goes on speaking: the
// sender task keeps writing, so its write may be the first to meet the ended connection. The
// session still ends at the idle limit and the engine hears the cause, once, whichever of
// the two tasks met the end first.
TEST_F(VolcSessionTest, DeafServiceFailsTheSessionWhileAudioFlows) {
  // Which of the two tasks meets the end first depends on timing, so several rounds give both
  // orders a chance.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    MockWsScript deaf;
    deaf.on_open = {MockWsAction::of(Kind::deaf)};
    server.enqueue(deaf);
    engine.failures.clear();
    start({"", "k", false, {}, {}});
    std::atomic<bool> stop{false};
    std::thread speaker([&] {
      const std::vector<int16_t> audio(1600, 3000);  // 100 ms: one frame each time
      // Leaves by itself when the session fails; the stop flag covers the case where it never
      // does.
      while (!stop.load() && !context->stream_failed->load()) {
        queue_volc_audio(*context, audio);
        std::this_thread::sleep_for(1ms);
      }
    });
    // Kept in a variable and asserted only after the join. An ASSERT here would leave the function
    // with the thread still joinable, and destroying such a std::thread terminates the whole test
    // program.
    const bool ended = wait_session_end(4s);
    stop.store(true);
    speaker.join();
    ASSERT_TRUE(ended) << "the session is still alive";
    EXPECT_EQ(engine.failures_now(), std::vector<std::string>{"连接中断：服务端长时间无响应"});
    EXPECT_TRUE(context->stream_failed->load());
    EXPECT_EQ(finish(), std::nullopt);
  }
}

}  // namespace
}  // namespace vl::volc
