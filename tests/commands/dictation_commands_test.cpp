#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "core/state/dictation.hpp"

namespace {

using DictationCommands = vl::test::CommandFixture;

TEST_F(DictationCommands, SandboxDictationStartsAndCancelTakesItBack) {
  state->engine->sense_voice_loaded->store(true);  // the local route needs no key
  state->inner.lock()->sandbox_text = "草稿";
  auto started = run("start_sandbox_dictation", vl::Json::object());
  EXPECT_TRUE(started.ok);
  EXPECT_EQ(started.payload, "null");
  EXPECT_TRUE(state->is_recording->load());
  EXPECT_TRUE(state->inner.lock()->sandbox_dictation);
  EXPECT_TRUE(std::holds_alternative<vl::state::PhaseListening>(state->inner.lock()->phase));

  state->inner.lock()->sandbox_text = "草稿 and the live preview";
  auto cancelled = run("cancel_dictation", vl::Json::object());
  EXPECT_EQ(cancelled.payload, "null");
  EXPECT_FALSE(state->is_recording->load());
  EXPECT_EQ(state->inner.lock()->sandbox_text, "草稿");
  EXPECT_TRUE(std::holds_alternative<vl::state::PhaseIdle>(state->inner.lock()->phase));

  auto before = emitted();
  EXPECT_EQ(run("cancel_dictation", vl::Json::object()).payload, "null");
  EXPECT_EQ(emitted(), before) << "cancel while idle changes nothing";
}

TEST_F(DictationCommands, ASandboxStartThatCannotRunAnswersNullAndShowsTheError) {
  auto reply = run("start_sandbox_dictation", vl::Json::object());
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.payload, "null");
  auto phase = state->inner.lock()->phase;
  ASSERT_TRUE(std::holds_alternative<vl::state::PhaseError>(phase));
  EXPECT_EQ(std::get<vl::state::PhaseError>(phase).message, vl::state::kNoRouteMessage);
  EXPECT_FALSE(state->is_recording->load());
}

}  // namespace
