#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "command_fixture.hpp"
#include "core/state/dictation.hpp"
#include "core/state/finish.hpp"

namespace {

using DictationCommands = vl::test::CommandFixture;
using namespace std::chrono_literals;

// The start runs on a thread of its own: its effects come a little after the answer.
bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  return done();
}

TEST_F(DictationCommands, SandboxDictationStartsAndCancelTakesItBack) {
  state->engine->sense_voice_loaded->store(true);  // the local route needs no key
  state->inner.lock()->sandbox_text = "草稿";
  auto started = run("start_sandbox_dictation", vl::Json::object());
  EXPECT_TRUE(started.ok);
  EXPECT_EQ(started.payload, "null");
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<vl::state::PhaseListening>(state->inner.lock()->phase); }));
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

// The command is answered on the window's own thread. When the program owns the clipboard
// (the user copied in its page) only that thread can hand the text over, so the start, which
// reads the clipboard, must not run there: it would wait for itself and the window freeze.
// Nor may it wait for the blocking pool, busy with transfers or model tests while the user
// already speaks.
TEST_F(DictationCommands, SandboxStartRunsAtOnceOffTheWindowsThreadWhileThePoolIsBusy) {
  state->engine->sense_voice_loaded->store(true);
  auto read_on = std::make_shared<std::promise<std::thread::id>>();
  auto services = std::make_shared<vl::state::DictationServices>();
  services->read_clipboard_text = [read_on] {
    read_on->set_value(std::this_thread::get_id());
    return std::string("页面里复制的词");
  };
  state->dictation_services.replace(services);
  boost::asio::io_context pool;  // the blocking pool, never free in this test
  ctx.blocking = pool.get_executor();

  int answers = 0;
  vl::shell::Invocation inv;
  inv.cmd = "start_sandbox_dictation";
  inv.args = vl::Json::object();
  inv.responder = vl::shell::Responder([&](bool ok, std::string payload) {
    ++answers;
    EXPECT_TRUE(ok);
    EXPECT_EQ(payload, "null");
  });
  ASSERT_TRUE(vl::commands::dispatch_command(vl::commands::command_table(), ctx, std::move(inv)));
  EXPECT_EQ(answers, 1);

  auto read = read_on->get_future();
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready) << "the start waited for the pool";
  EXPECT_NE(read.get(), std::this_thread::get_id());
  EXPECT_TRUE(state->is_recording->load());
  EXPECT_TRUE(state->inner.lock()->sandbox_dictation);
  vl::state::cancel_active_dictation(state);
}

// Past the recording a finish may run (the language model answering): cancel_dictation
// leaves it alone, and it goes on to deliver.
TEST_F(DictationCommands, CancelLeavesAFinishThatRunsToComplete) {
  state->is_finishing->store(true);
  state->inner.lock()->phase = vl::state::PhasePolishing{"今天天气不错"};
  const auto before = emitted();
  EXPECT_EQ(run("cancel_dictation", vl::Json::object()).payload, "null");
  EXPECT_EQ(emitted(), before);
  EXPECT_TRUE(std::holds_alternative<vl::state::PhasePolishing>(state->inner.lock()->phase));
  EXPECT_TRUE(state->is_finishing->load());
  state->is_finishing->store(false);
}

// Two starts and a stop sent by the page in one go: both starts are still on their threads
// (here held at their look at the window in front) when the stop finds nothing recording.
// The stop ends both: nothing records afterwards, and the microphone is not left open.
TEST_F(DictationCommands, AStopEndsBothStartsSentBeforeIt) {
  state->engine->sense_voice_loaded->store(true);
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> waiting{0};
  auto services = std::make_shared<vl::state::DictationServices>();
  services->foreground_app_info = [opened, &waiting] {
    ++waiting;
    opened.wait();
    return vl::state::ForegroundApp{};
  };
  state->dictation_services.replace(services);
  ctx.hooks.finish_dictation = [this](std::shared_ptr<vl::state::AppState> s) -> boost::asio::awaitable<void> {
    vl::state::FinishEnv env;
    env.blocking = io.get_executor();
    env.tail_wait = 0ms;
    co_await vl::state::finish_dictation(std::move(s), std::move(env));
  };

  EXPECT_EQ(run("start_sandbox_dictation", vl::Json::object()).payload, "null");
  EXPECT_EQ(run("start_sandbox_dictation", vl::Json::object()).payload, "null");
  ASSERT_TRUE(eventually([&] { return waiting.load() == 2; }));
  EXPECT_EQ(run("stop_dictation", vl::Json::object()).payload, "null");
  open.set_value();

  // A start that went on would set the recording flag within microseconds of its look.
  const auto watch_until = std::chrono::steady_clock::now() + 300ms;
  bool recorded = false;
  while (!recorded && std::chrono::steady_clock::now() < watch_until) {
    recorded = state->is_recording->load();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(recorded) << "a start sent before the stop records";
  EXPECT_FALSE(std::holds_alternative<vl::state::PhaseListening>(state->inner.lock()->phase));
}

TEST_F(DictationCommands, ASandboxStartThatCannotRunAnswersNullAndShowsTheError) {
  auto reply = run("start_sandbox_dictation", vl::Json::object());
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.payload, "null");
  ASSERT_TRUE(eventually([&] { return std::holds_alternative<vl::state::PhaseError>(state->inner.lock()->phase); }));
  auto phase = state->inner.lock()->phase;
  ASSERT_TRUE(std::holds_alternative<vl::state::PhaseError>(phase));
  EXPECT_EQ(std::get<vl::state::PhaseError>(phase).message, vl::state::kNoRouteMessage);
  EXPECT_FALSE(state->is_recording->load());
}

}  // namespace
