// The final transcript of each route with its deadline and fall-backs, over fake services.
#include "core/state/final_transcript.hpp"

#include <gtest/gtest.h>

#include "finish_fixture.hpp"

namespace {

using namespace vl::state;
using vl::test::EngineFixture;
using vl::test::FakeRecognition;
using vl::test::run_task;

TEST(FinalTranscript, UploadTimeoutGrowsWithTheRecording) {
  struct Case {
    double seconds, timeout;
  };
  for (auto c : {Case{0.2, 6.5}, Case{2.0, 6.5}, Case{10.0, 10.0}, Case{18.9, 14.0}, Case{30.0, 14.0}})
    EXPECT_NEAR(upload_timeout_seconds(c.seconds), c.timeout, 1e-9) << c.seconds;
}

// Runs the finalize coroutine to its end against the fake services, so a test can read the result,
// the fake's counters and the engine state directly afterwards. The fake must be filled in and
// record() called before finalize().
struct FinalTranscriptRoutes : EngineFixture {
  FinalTranscript finalize(FakeRecognition& fake) {
    auto services = fake.services();  // named: temporaries passed to a coroutine are unsafe on GCC 12
    return run_task(finalize_transcript(state->engine, services));
  }
};

// Each row sets up a fake and one finished recording, then checks the text together with how it
// was obtained. The call counts matter as much as the text: they show that a route stopped at the
// right step and did not merely end with the right words.
TEST_F(FinalTranscriptRoutes, EachRouteAndItsFallbacks) {
  struct Case {
    const char* name;
    bool streaming, batch, voice, local_loaded;
    std::string live_text;
    // Three states: unset for rows that should not upload, a value for an answer from the service,
    // and an unexpected holding the reason for a failure. That reason reappears inside the notice
    // or the failure message.
    std::optional<std::expected<std::string, std::string>> upload;
    // nullopt stands for a service that sends no final result within the wait.
    std::optional<std::string> streaming_final;
    std::string decoded;
    std::string expected;
    std::vector<std::string> notices, failures;
    std::size_t uploads, streaming_waits, decodes;
  };
  using E = std::expected<std::string, std::string>;
  // The batch rows separate an empty answer from a failed one. The answer "  " trims to nothing
  // and ends the route with 0 decodes although a local model is loaded, while "HTTP 500" leads to
  // 1 decode and a notice. If that decode is empty too, the notice gives way to the upload's
  // failure message.
  const Case cases[] = {
      {"batch: upload text trimmed", false, true, true, false, "", E(" 你好 "), {}, "", "你好", {}, {}, 1, 0, 0},
      {"batch: no voice, nothing sent", false, true, false, false, "", E("x"), {}, "", "", {}, {}, 0, 0, 0},
      {"batch: empty result does not fall back", false, true, true, true, "", E("  "), {}, "本机", "", {}, {}, 1, 0, 0},
      {"batch: failure, local decode saves it", false, true, true, true, "", std::unexpected(std::string("HTTP 500")),
       {}, "本机结果", "本机结果", {"云端语音回包异常（HTTP 500），已由本机满血 FP32 模型无缝兜底"}, {}, 1, 0, 1},
      {"batch: failure without local model", false, true, true, false, "", std::unexpected(std::string("超时")), {}, "",
       "", {}, {"云端语音识别失败：超时"}, 1, 0, 0},
      {"batch: failure, local decode empty", false, true, true, true, "", std::unexpected(std::string("E")), {}, "", "",
       {}, {"云端语音识别失败：E"}, 1, 0, 1},
      {"streaming: final text", true, false, true, true, "部分", {}, std::string(" 最终 "), "", "最终", {}, {}, 0, 1, 0},
      {"streaming: silent service gives the last partial", true, false, true, false, " 最后的部分 ", {}, std::nullopt,
       "", "最后的部分", {}, {}, 0, 1, 0},
      {"streaming: silent service, no text, local decode", true, false, true, true, "", {}, std::nullopt, "本机",
       "本机", {"云端回包超时，已由本机满血 FP32 模型无缝兜底"}, {}, 0, 1, 1},
      {"streaming: silence, no last frame", true, false, false, true, "", {}, std::string("x"), "", "", {}, {}, 0, 0, 0},
      {"local: no recogniser gives the live text", false, false, true, false, " 实时 ", {}, {}, "解码", "实时", {}, {},
       0, 0, 0},
      {"local: final decode of the take", false, false, true, true, "", {}, {}, "尾巴", "尾巴", {}, {}, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notices.clear();
    failures.clear();
    FakeRecognition fake;
    fake.upload_answer = c.upload;
    fake.streaming_answer = c.streaming_final;
    fake.decoded = c.decoded;
    // Decides whether a local decode is tried at all: the failed upload without a local model
    // expects 0 decodes, the same failure with one expects 1.
    state->engine->sense_voice_loaded->store(c.local_loaded);
    record(2.0, c.streaming, c.batch, c.voice, c.live_text);
    auto out = finalize(fake);
    EXPECT_EQ(out.text, c.expected);
    EXPECT_NEAR(out.duration_seconds, 2.0, 0.5);
    EXPECT_EQ(notices, c.notices);
    EXPECT_EQ(failures, c.failures);
    EXPECT_EQ(fake.uploads.size(), c.uploads);
    EXPECT_EQ(fake.streaming_waits.size(), c.streaming_waits);
    EXPECT_EQ(fake.decoded_sizes.size(), c.decodes);
    // The wait for the last streaming result is the same fixed 1200 ms in every row that waits;
    // the silent row does not wait at all.
    for (auto wait : fake.streaming_waits) EXPECT_EQ(wait, std::chrono::milliseconds(1200));
    for (const auto& upload : fake.uploads) {
      EXPECT_EQ(upload.wav, "WAV");
      // A 2 s recording lies on the floor of the upload timeout, hence 6.5.
      EXPECT_NEAR(upload.timeout_seconds, 6.5, 1e-9);
    }
    // The streaming session is stopped exactly once on each streaming row, also for the silent
    // recording whose final result is never awaited.
    if (c.streaming) { EXPECT_EQ(fake.stops, 1); }
    if (c.streaming && c.expected == "最终") { EXPECT_EQ(fake.prewarms, 1); }
    // The recording state is shared and guarded by this mutex. Finalizing must leave it idle, with
    // its flags off and its sample buffers and local text empty, or one dictation's audio or words
    // could leak into the next.
    std::lock_guard lock(state->engine->recording->mutex);
    const auto& s = state->engine->recording->state;
    EXPECT_FALSE(s.recording || s.streaming || s.batch_upload);
    EXPECT_TRUE(s.fallback_samples.empty() && s.take_samples.empty() && s.local_text.empty());
  }
}

// A cloud session that failed is never taken for the whole dictation: what it recognised
// comes back marked as cut short. A final result that comes too late leaves the latest
// partial one as the result, unmarked. With nothing recognised the failure says why; a final
// result that came, even an empty one, and a local model that decodes the recording are no
// failures.
TEST_F(FinalTranscriptRoutes, ABrokenOffCloudRecognitionIsSaidSo) {
  const std::string no_final(kNoFinalResultReason);
  const std::string dropped = "连接中断：服务端长时间无响应";
  struct Case {
    const char* name;
    bool streaming;       // else the session failed and the dictation left streaming
    std::string lost;     // the reason the failed session left in the record
    std::optional<std::string> answer;
    // `complete` tells a final result from a mere lack of one. Two rows have no answer, no live
    // text and no local model and differ only here: false reports the missing final result as a
    // failure, true is accepted as an empty transcript without a message.
    bool complete, local_loaded;
    std::string live_text;
    std::string expected, cut_short;
    std::vector<std::string> failures, notices;
    // Only the row where the service itself delivered text expects a prewarm; falling back to the
    // live text, to the local model or to nothing expects none.
    int prewarms = 0;
  };
  const Case cases[] = {
      {"silent service, nothing recognised", true, "", std::nullopt, false, false, "", "", "",
       {"云端语音识别失败：" + no_final}, {}},
      {"silent after a partial result", true, "", " 今天天 ", false, false, "今天天", "今天天", "", {}, {}, 1},
      {"no answer, the live text", true, "", std::nullopt, false, false, "今天天", "今天天", "", {}, {}},
      {"an empty final result", true, "", std::nullopt, true, false, "", "", "", {}, {}},
      {"a local model decodes it", true, "", std::nullopt, false, true, "", "本机", "", {},
       {"云端回包超时，已由本机满血 FP32 模型无缝兜底"}},
      {"failed session, nothing recognised", false, dropped, std::nullopt, false, false, "", "", "",
       {"云端语音识别失败：" + dropped}, {}},
      {"failed session after a partial result", false, dropped, std::nullopt, false, false, "今天天", "今天天", dropped,
       {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notices.clear();
    failures.clear();
    FakeRecognition fake;
    fake.streaming_answer = c.answer;
    fake.streaming_complete = c.complete;
    fake.decoded = "本机";
    state->engine->sense_voice_loaded->store(c.local_loaded);
    record(3.0, c.streaming, false, true, c.live_text);
    {
      // Written after record() has set up the take, so finalize finds the reason there. It ends up
      // in one of two places: in cut_short when there is live text to return, or in the failure
      // message when nothing was recognised.
      std::lock_guard lock(state->engine->recording->mutex);
      state->engine->recording->state.recognition_lost = c.lost;
    }
    const FinalTranscript out = finalize(fake);
    EXPECT_EQ(out.text, c.expected);
    EXPECT_EQ(out.cut_short, c.cut_short);
    EXPECT_EQ(failures, c.failures);
    EXPECT_EQ(notices, c.notices);
    EXPECT_EQ(fake.prewarms, c.prewarms);
  }
}

// The local route decodes again only the speech that no applied partial result covered, and
// puts it after the committed segments.
TEST_F(FinalTranscriptRoutes, LocalRouteDecodesOnlyWhatTheLiveTextMisses) {
  struct Case {
    const char* name;
    bool voice;
    // Sample counts whose difference is the speech still to be decoded. In the first row 32000 -
    // 31520 = 480 samples, 30 ms at 16 kHz, is too little to decode. In the second 16000 samples
    // are open, so the decoded tail follows the committed text and replaces the uncommitted "前半"
    // instead of being added after it.
    std::uint64_t voiced, covered;
    std::string live_text, committed;
    std::string expected;
    std::size_t decodes;
  } cases[] = {
      {"all but 30 ms covered: the live text", true, 32000, 31520, "已识别", "", "已识别", 0},
      {"uncovered speech after the committed text", true, 32000, 16000, "第一段，前半", "第一段，", "第一段，尾巴", 1},
      {"no speech since the last commit, no live text", false, 0, 0, "", "第一段。", "第一段。", 0},
  };
  // With the model loaded in all rows, a count of 0 decodes can only come from the coverage and
  // not from a missing recogniser.
  state->engine->sense_voice_loaded->store(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRecognition fake;
    fake.decoded = "尾巴";
    record(2.0, false, false, c.voice, c.live_text);
    {
      std::lock_guard lock(state->engine->recording->mutex);
      auto& s = state->engine->recording->state;
      s.voiced_samples = c.voiced;
      s.local_applied_samples = c.covered;
      s.local_text = c.committed;
    }
    EXPECT_EQ(finalize(fake).text, c.expected);
    EXPECT_EQ(fake.decoded_sizes.size(), c.decodes);
  }
}

// Below 16 kHz the rate is raised for the sample-count thresholds only: every job is given
// the capture's own rate, so a second of 8 kHz speech is never uploaded or decoded as half a
// second.
TEST_F(FinalTranscriptRoutes, EveryJobGetsTheCapturesOwnRate) {
  using E = std::expected<std::string, std::string>;
  struct Route {
    const char* name;
    bool streaming, batch;
    std::optional<E> upload;
    // A failed upload makes two jobs, the WAV first and then the local decode; the other routes
    // need one.
    std::size_t jobs;  // WAV and decode jobs, in order
  };
  const Route routes[] = {
      {"upload", false, true, E("好"), 1},
      {"upload fails, local decode", false, true, std::unexpected(std::string("HTTP 500")), 2},
      {"silent stream, local decode", true, false, std::nullopt, 1},
      {"local route, final decode", false, false, std::nullopt, 1},
  };
  state->engine->sense_voice_loaded->store(true);
  // Two rates below 16 kHz and one above it, so a rate that was raised or replaced on the way to a
  // job would show.
  for (std::uint32_t rate : {8000u, 11025u, 22050u}) {
    for (const auto& r : routes) {
      SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(rate));
      FakeRecognition fake;
      fake.upload_answer = r.upload;
      fake.decoded = "本机";
      record(1.0, r.streaming, r.batch, true, "", rate);
      // The live text is empty here, so any text must come from the upload or the decode.
      EXPECT_FALSE(finalize(fake).text.empty());
      EXPECT_EQ(fake.job_rates, std::vector<std::uint32_t>(r.jobs, rate));
      // One second of audio has as many samples as its rate, for example 8000 at 8 kHz.
      for (auto size : fake.decoded_sizes) EXPECT_EQ(size, rate) << "one second of samples";
    }
  }
}

// A WAV or decode job that fails is an empty result of that job: the route goes on to its
// fall-back and its message instead of ending the finish.
TEST_F(FinalTranscriptRoutes, AFailedJobIsAnEmptyResult) {
  using E = std::expected<std::string, std::string>;
  struct Case {
    const char* name;
    bool streaming, batch, wav_throws, decode_throws;
    std::optional<E> upload;
    std::string live_text, expected;
    std::vector<std::string> notices, failures;
  };
  const Case cases[] = {
      {"WAV fails: the upload fails, the local decode saves it", false, true, true, false,
       std::unexpected(std::string("HTTP 400")), "", "本机", {"云端语音回包异常（HTTP 400），已由本机满血 FP32 模型无缝兜底"}, {}},
      {"upload and local decode fail: the failure is said", false, true, false, true,
       std::unexpected(std::string("HTTP 500")), "", "", {}, {"云端语音识别失败：HTTP 500"}},
      {"silent stream, decode fails: the live text", true, false, false, true, std::nullopt, "听到的", "听到的", {}, {}},
      {"local route, decode fails: the live text", false, false, false, true, std::nullopt, "", "", {}, {}},
  };
  state->engine->sense_voice_loaded->store(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notices.clear();
    failures.clear();
    FakeRecognition fake;
    fake.upload_answer = c.upload;
    // The decoder has an answer ready in every row, so an empty result or the live text shows that
    // the throw really discarded it.
    fake.decoded = "本机";
    fake.wav_throws = c.wav_throws;
    fake.decode_throws = c.decode_throws;
    record(2.0, c.streaming, c.batch, true, c.live_text);
    // Declared outside the macro because ASSERT_NO_THROW runs its statement in a scope of its own,
    // and the result is needed below.
    FinalTranscript out;
    ASSERT_NO_THROW(out = finalize(fake));
    EXPECT_EQ(out.text, c.expected);
    EXPECT_EQ(notices, c.notices);
    EXPECT_EQ(failures, c.failures);
    if (c.wav_throws) {
      // An assertion that ends the test, since the next line indexes the first upload. The upload
      // is still attempted after the WAV job has thrown.
      ASSERT_EQ(fake.uploads.size(), 1u);
      EXPECT_TRUE(fake.uploads[0].wav.empty()) << "an empty body in the WAV's place";
    }
  }
}

// A recogniser that hands on megabytes for seconds of speech: the text goes nowhere (not to
// the language model, the history or the snapshot), and the dictation fails saying why. A
// transcript at the bound goes through.
TEST_F(FinalTranscriptRoutes, ATranscriptPastTheBoundIsDroppedAndSaidSo) {
  using E = std::expected<std::string, std::string>;
  // 12 << 20 is 12 × 1048576 = 12582912, the byte count that the expected messages quote.
  const std::string huge(12 << 20, 'x');
  // Exactly the limit, which must still pass: the bound is inclusive.
  const std::string at_bound(kMaxTranscriptBytes, 'y');
  const std::string cloud_failure = "云端语音识别失败：识别结果长达 12582912 字节，远超一次听写的长度（上限 128 KB），已丢弃";
  struct Case {
    const char* name;
    bool streaming, batch;
    std::optional<E> upload;
    std::optional<std::string> streaming_final;
    std::string live_text, decoded, expected;
    std::vector<std::string> failures;
  };
  const Case cases[] = {
      {"upload", false, true, E(huge), {}, "", "", "", {cloud_failure}},
      {"streaming final", true, false, {}, huge, "", "", "", {cloud_failure}},
      {"streaming partial, no final", true, false, {}, std::nullopt, huge, "", "", {cloud_failure}},
      {"local decode", false, false, {}, {}, "", huge, "",
       {"本机语音识别失败：识别结果长达 12582912 字节，远超一次听写的长度（上限 128 KB），已丢弃"}},
      {"upload at the bound", false, true, E(at_bound), {}, "", "", at_bound, {}},
  };
  state->engine->sense_voice_loaded->store(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    failures.clear();
    FakeRecognition fake;
    fake.upload_answer = c.upload;
    fake.streaming_answer = c.streaming_final;
    fake.decoded = c.decoded;
    record(3.0, c.streaming, c.batch, true, c.live_text);
    const FinalTranscript out = finalize(fake);
    // Compared first because a mismatch in size prints two short numbers.
    EXPECT_EQ(out.text.size(), c.expected.size());
    EXPECT_TRUE(out.text == c.expected);  // not printed: megabytes
    // An oversized transcript is dropped whole and reported as a failure, so it must not also be
    // marked as a partial result.
    EXPECT_TRUE(out.cut_short.empty());
    EXPECT_EQ(failures, c.failures);
  }
}

// A take of 0.05 s is reported as exactly 0.2 s, the lower limit of the duration. The test keeps
// its own shared pointer to the flag, so it can still see it raised after the engine has let go of
// its copy and left the slot empty.
TEST_F(FinalTranscriptRoutes, ShortRecordingIsReportedAsAFifthOfASecondAndTheTaskFlagIsRaised) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  state->engine->task_stop_flag->replace(flag);
  FakeRecognition fake;
  record(0.05, false, false, false, "");
  auto out = finalize(fake);
  EXPECT_EQ(out.duration_seconds, 0.2);
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(state->engine->task_stop_flag->copy());
}

TEST_F(FinalTranscriptRoutes, LongUploadUsesItsTimeoutAndACappedRecordingSaysSo) {
  FakeRecognition fake;
  fake.upload_answer = std::string("长文");
  record(30.0, false, true, true);
  {
    std::lock_guard lock(state->engine->recording->mutex);
    // 16000 * 30 = 480000 samples, which is 30 s at 16 kHz and so the length of this take. Set
    // after record(), so that the finished recording is found standing at its cap.
    state->engine->recording->state.fallback_cap = 16000 * 30;  // the kept audio reached its cap
  }
  auto out = finalize(fake);
  ASSERT_EQ(fake.uploads.size(), 1u);
  // 30 s of audio lies past the point where the timeout stops growing, so the upload gets the
  // ceiling of 14 s.
  EXPECT_NEAR(fake.uploads[0].timeout_seconds, 14.0, 1e-9);
  EXPECT_TRUE(out.cut_at_cap);
}

}  // namespace
