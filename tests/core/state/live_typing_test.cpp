/*
 * Drives live typing against a fake input field and checks where the text lands. A partial
 * transcript goes through apply_live_transcript, which types it into the other application, shows
 * it in the sandbox or drops it. Streamed pieces go through inject_stream_delta with a sink that
 * carries its own switches and target. The tests that loop over cases reset the shared records
 * they check, because text and counts would otherwise carry over.
 */
#include "core/state/live_typing.hpp"

#include <gtest/gtest.h>

#include "core/state/final_transcript.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_platform.hpp"
#include "system/hotkey/hook_state.hpp"
#include "system/injector/level_meter.hpp"
#include "test_util.hpp"

namespace {

using namespace vl::state;
using vl::DictationMode;

// Member order matters: the fake platform is built on the directory, and the state on the fake
// platform.
struct LiveFixture : ::testing::Test {
  vl::test::TempDir dir;
  vl::test::FakePlatform fakes = vl::test::make_fake_platform_parts(dir.path);
  AppStatePtr state = AppState::create(fakes.platform());
  vl::injector::InjectorPtr injector = std::make_shared<vl::injector::InjectorState>(vl::polish::SessionContext{.exe_name = "gedit"});

  void start(bool live_inline, DictationMode mode = DictationMode::dictate, bool sandbox = false) {
    auto inner = state->inner.lock();
    inner->preferences.enable_live_inline_typing = live_inline;
    inner->dictation_mode = mode;
    inner->sandbox_dictation = sandbox;
    inner->sandbox_base_text = "草稿：";
    inner->live_typing = injector;
    state->is_recording->store(true);
  }
};

TEST_F(LiveFixture, PartialsAreTypedOnlyWhenLiveTypingMayType) {
  struct Case {
    const char* name;
    bool live_inline;
    DictationMode mode;
    bool recording;
    std::string field;
  };
  const Case cases[] = {
      {"typed, trailing full stop held back", true, DictationMode::dictate, true, "今天 天气"},
      {"live typing off", false, DictationMode::dictate, true, ""},
      {"rewrite-selection keeps the selection", true, DictationMode::rewriteSelection, true, ""},
      {"late partial after recording", true, DictationMode::dictate, false, ""},
  };
  for (const auto& c : cases) {
    fakes.input->set_field(U"");
    // A fresh record makes the injector forget what an earlier case typed; together with the
    // emptied field, each case starts from nothing.
    injector->record.replace({.context = {.exe_name = "gedit"}});
    start(c.live_inline, c.mode);
    // Must follow start(), which turns recording on; the late-partial case needs it off again.
    state->is_recording->store(c.recording);
    vl::injector::level_meter().lock()->recognized_count = 0;
    apply_live_transcript(state, "今天 天气。", false);
    EXPECT_EQ(fakes.input->field(), c.field) << c.name;
    // The count follows recording, not typing: the rows with live typing off or a selection to
    // rewrite still count 5 while their field stays empty.
    EXPECT_EQ(vl::injector::level_meter().lock()->recognized_count, c.recording ? 5u : 0u) << c.name;
  }
}

// While a grabbed trigger is held every key the program sends goes to the hook, not to the
// window: live typing waits, and the next partial after the release types it all.
TEST_F(LiveFixture, LiveTypingWaitsWhileTheTriggerCombinationIsHeld) {
  struct Case {
    const char* name;
    vl::TriggerKey key;
    bool held, capture;
    std::string field;
  };
  // What matters is whether the hook grabs the key, not only whether it is down: a held right Alt
  // lets typing through, while shortcut capture blocks it with nothing held.
  const Case cases[] = {
      {"combination held", vl::TriggerKey::ctrlSpace, true, false, ""},
      {"F-key held", vl::TriggerKey::f2, true, false, ""},
      {"shortcut capture", vl::TriggerKey::rightAlt, false, true, ""},
      {"a held modifier grabs nothing", vl::TriggerKey::rightAlt, true, false, "今天 天气"},
      {"combination released", vl::TriggerKey::ctrlSpace, false, false, "今天 天气"},
  };
  auto& record = vl::hotkey::hotkey_hook_state();
  // The hook record does not belong to the fixture, so it is put back at the end; otherwise the
  // last case's trigger would leak into later tests in this process.
  const auto saved = record.copy();
  for (const auto& c : cases) {
    fakes.input->set_field(U"");
    injector->record.replace({.context = {.exe_name = "gedit"}});
    start(true);
    {
      // The lock ends with this block, so the hook record is free again when the partial is
      // applied.
      auto hook = record.lock();
      hook->trigger_key = c.key;
      hook->trigger_held = c.held;
      hook->capture_mode = c.capture;
    }
    apply_live_transcript(state, "今天 天气。", false);
    EXPECT_EQ(fakes.input->field(), c.field) << c.name;
  }
  record.replace(saved);
}

// A partial result past the transcript bound is typed nowhere: the finish drops it.
TEST_F(LiveFixture, APartialPastTheTranscriptBoundIsNeitherTypedNorShown) {
  for (bool sandbox : {false, true}) {
    SCOPED_TRACE(sandbox ? "sandbox" : "another application");
    fakes.input->set_field(U"");
    injector->record.replace({.context = {.exe_name = "gedit"}});
    start(true, DictationMode::dictate, sandbox);
    state->inner.lock()->sandbox_text = "";
    vl::injector::level_meter().lock()->recognized_count = 0;
    // One byte over the bound is enough to lose the whole partial: it is not cut to fit, and the
    // recognised count stays at 0.
    apply_live_transcript(state, std::string(kMaxTranscriptBytes + 1, 'x'), false);
    EXPECT_EQ(fakes.input->field(), "");
    EXPECT_EQ(state->inner.lock()->sandbox_text, "");
    EXPECT_EQ(vl::injector::level_meter().lock()->recognized_count, 0u);
  }
}

TEST_F(LiveFixture, OwnWindowDictationGoesToTheSandbox) {
  start(true, DictationMode::dictate, true);
  apply_live_transcript(state, "你好", false);
  EXPECT_EQ(state->inner.lock()->sandbox_text, "草稿：你好");
  EXPECT_EQ(fakes.input->field(), "");

  // The sink builds on its own base, not on the text now shown: the 你好 left by the partial
  // disappears, and the two deltas join behind 草稿：.
  LiveTypingSink sink{.sandbox_base = "草稿：", .state = state, .own_window = true, .live_inline = true};
  inject_stream_delta(sink, "润色", true);
  inject_stream_delta(sink, "后", false);
  EXPECT_EQ(state->inner.lock()->sandbox_text, "草稿：润色后");
  EXPECT_TRUE(sink.live_typed->load());
}

TEST_F(LiveFixture, StreamDeltasNeedATarget) {
  // start() is not called here, so the sink's own fields decide. The refused delta is not kept for
  // later: after the second call the field holds 文字 once, not twice.
  LiveTypingSink sink{.state = state, .injector = injector, .live_inline = true, .has_target = false};
  inject_stream_delta(sink, "文字", true);
  EXPECT_FALSE(sink.live_typed->load());
  sink.has_target = true;
  inject_stream_delta(sink, "文字", true);
  EXPECT_TRUE(sink.live_typed->load());
  EXPECT_EQ(fakes.input->field(), "文字");
}

}  // namespace
