// The finish delivering through the program's injector into a simulated text field: a
// paste lands exactly once; text typed live while the answer streamed is reconciled with the
// final text without stray characters, also when the user cancels while it streams (the
// finish completes).
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>

#include <thread>

#include "common/text.hpp"
#include "core/state/credentials.hpp"
#include "core/state/delivery.hpp"
#include "core/state/dictation_desktop.hpp"
#include "core/state/finish.hpp"
#include "core/state/dictation.hpp"
#include "core/state/lock_watch.hpp"
#include "finish_fixture.hpp"
#include "support/mock_http_server.hpp"
#include "system/injector/injector_state.hpp"

namespace {

using namespace vl::state;
using vl::polish::Completion;
using vl::test::run_task;

struct InjectorFinish : vl::test::EngineFixture {
  vl::test::FakeRecognition recognition;
  std::vector<std::string> fragments;  // streamed before the answer completes
  std::string answer = "今天天气很好。";
  bool cancel_mid_stream = false;
  PolishRequestFn request;  // when set, the language-model call instead of the scripted one
  std::string preview;  // typed live into the field before the finish
  bool lock_watch = false;  // the screen lock's watch runs beside the finish
  boost::asio::thread_pool pool{2};  // joined before the fakes its jobs reach go

  InjectorFinish() {
    EXPECT_TRUE(write_credential(*state->platform.credentials, "deepseek_api_key", "k"));
    fakes.input->on_paste([clip = fakes.clipboard] { return clip->fetch_as_target(); });
    fakes.focus->set({.window = 7, .app = {.process_name = "gedit", .exe_name = "gedit"}});
    auto inner = state->inner.lock();
    inner->preferences.enable_fast_bypass_for_short_phrases = false;
    inner->context = {.process_name = "gedit", .exe_name = "gedit", .has_target = true};
  }

  ~InjectorFinish() override { pool.join(); }

  void dictate(bool live_inline) {
    {
      auto inner = state->inner.lock();
      inner->preferences.enable_live_inline_typing = live_inline;
      if (live_inline) inner->live_typing = std::make_shared<vl::injector::InjectorState>(inner->context);
      if (live_inline && !preview.empty()) {
        inner->live_typing->record.lock()->typed_text = preview;
        fakes.input->set_field(vl::polish::to_code_points(preview));
      }
    }
    record(1.0, false, false, true, "今天天气不错");
    state->is_recording->store(true);
    FinishEnv env;
    env.blocking = pool.get_executor();
    env.tail_wait = std::chrono::milliseconds(0);
    env.learn_first_delay = env.learn_second_delay = std::chrono::milliseconds(1);
    env.transcript = recognition.services();
    env.desktop = make_dictation_desktop(fakes.platform(), {});
    env.desktop.set_phase = [](AppState& s, DictationPhase p) { store_phase(s, std::move(p)); };
    if (request) env.polish_request = request;
    else env.polish_request = [this](const vl::polish::CompletionRequest&, const vl::polish::FragmentObserver& sink,
                                std::stop_token) -> std::expected<Completion, std::string> {
      bool first = true;
      for (const auto& f : fragments) {
        if (sink) sink(f, first);
        first = false;
        if (cancel_mid_stream) cancel_active_dictation(state);
      }
      return Completion{answer, 5};
    };
    if (!lock_watch) {
      run_task(finish_dictation(state, std::move(env)));
      return;
    }
    using namespace boost::asio::experimental::awaitable_operators;
    run_task(finish_dictation(state, std::move(env)) &&
             screen_lock_watch(state, state->dictation_generation->copy(), {}, std::chrono::milliseconds(5)));
  }
};

TEST_F(InjectorFinish, PasteLandsOnce) {
  dictate(false);
  EXPECT_EQ(fakes.input->field(), "今天天气很好。");
  EXPECT_EQ(fakes.input->paste_chords(), 1);
  EXPECT_TRUE(std::holds_alternative<PhaseCompleted>(state->inner.lock()->phase));
}

TEST_F(InjectorFinish, LiveTypedStreamIsReconciledWithTheFinalText) {
  struct Case {
    const char* name;
    std::vector<std::string> fragments;
    std::string answer;
    bool cancel_mid_stream = false;  // Esc or cancel_dictation after each fragment
  };
  const Case cases[] = {
      {"stream equals the answer", {"今天", "天气很好。"}, "今天天气很好。"},
      {"answer differs from the stream", {"今天天", "汽很好"}, "今天天气很好。"},
      {"nothing streamed: pasted", {}, "今天天气很好。"},
      {"a cancel while it streams changes nothing", {"今天", "天气", "很好"}, "今天天气很好。", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.input->set_field(U"");
    fakes.input->clear();
    fragments = c.fragments;
    answer = c.answer;
    cancel_mid_stream = c.cancel_mid_stream;
    const auto records = state->inner.lock()->history.size();
    dictate(true);
    EXPECT_EQ(fakes.input->field(), c.answer);
    EXPECT_EQ(state->inner.lock()->history.size(), records + 1);
    EXPECT_TRUE(std::holds_alternative<PhaseCompleted>(state->inner.lock()->phase));
  }
}

// The screen locked while the dictation runs: no key goes into the locker, and the text
// waits on the clipboard and in the history. Unlocked before the delivery, the text goes in.
TEST_F(InjectorFinish, ALockedScreenGetsNoKeysAndTheTextWaitsOnTheClipboard) {
  struct Case {
    const char* name;
    bool live_inline;
    int lock_after_fragment;  // -1: locked from the start
    bool unlock_before_delivery = false;
    std::string field;  // what the simulated field holds at the end
  };
  const Case cases[] = {
      {"paste, locked from the start", false, -1, false, ""},
      {"live typing, locked from the start", true, -1, false, ""},
      {"live typing, locked after the first fragment", true, 1, false, "今天"},
      {"live typing, unlocked before the delivery", true, -1, true, "今天天气很好。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.input->set_field(U"");
    fakes.input->clear();
    fakes.clipboard->set_text_as_user("user's own");
    state->inner.lock()->status_banner.clear();
    fakes.session_lock->set_locked(c.lock_after_fragment < 0);
    fragments = {"今天", "天气", "很好。"};
    answer = "今天天气很好。";
    int streamed = 0;
    request = [&](const vl::polish::CompletionRequest&, const vl::polish::FragmentObserver& sink,
                  std::stop_token) -> std::expected<Completion, std::string> {
      for (const auto& f : fragments) {
        if (sink) sink(f, streamed == 0);
        if (++streamed == c.lock_after_fragment) fakes.session_lock->set_locked(true);
      }
      if (c.unlock_before_delivery) fakes.session_lock->set_locked(false);
      return Completion{answer, 5};
    };
    const auto records = state->inner.lock()->history.size();
    dictate(c.live_inline);
    EXPECT_EQ(fakes.input->field(), c.field);
    EXPECT_EQ(state->inner.lock()->history.size(), records + 1);
    if (c.unlock_before_delivery) {
      EXPECT_TRUE(std::holds_alternative<PhaseCompleted>(state->inner.lock()->phase));
    } else {
      EXPECT_EQ(fakes.input->paste_chords(), 0);
      EXPECT_EQ(fakes.clipboard->text(), answer);
      EXPECT_TRUE(std::holds_alternative<PhaseSavedToClipboard>(state->inner.lock()->phase));
      EXPECT_EQ(state->inner.lock()->status_banner, kScreenLockedBanner);
    }
  }
}

// The screen locks while the text is being typed (the target reads the first characters, and
// the rest waits for it): the lock's watch stops the typing there, nothing more goes into the
// locker, typed or pasted, and the whole text waits on the clipboard and in the history.
TEST_F(InjectorFinish, ALockWhileTheTextIsTypedStopsTheTypingAndKeepsTheWholeText) {
  struct Case {
    const char* name;
    std::vector<std::string> fragments;
    std::string preview;
    std::string field;  // what the simulated field holds at the end
  };
  const Case cases[] = {
      {"the streamed answer", {"今天天气", "很好。"}, "", "今天"},
      {"the final text over the live preview", {}, "今天", "今天天气"},
  };
  lock_watch = true;
  answer = "今天天气很好。";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.input->clear();
    fakes.input->set_field(U"");
    fakes.clipboard->set_text_as_user("user's own");
    fakes.session_lock->set_locked(false);
    state->inner.lock()->status_banner.clear();
    fragments = c.fragments;
    preview = c.preview;
    fakes.input->stop_runs_after(2, true);
    const int stopped = fakes.input->runs_stopped();
    std::jthread locker([&](std::stop_token done) {
      while (!done.stop_requested() && !fakes.input->waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      fakes.session_lock->set_locked(true);
      // Nobody stopping the typing: the target reads on, and the rest goes in.
      for (int i = 0; i < 2000 && fakes.input->waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (fakes.input->waiting()) fakes.input->stop_runs_after(std::nullopt);
    });
    const auto records = state->inner.lock()->history.size();
    dictate(true);
    locker.request_stop();
    locker.join();
    fakes.input->stop_runs_after(std::nullopt);
    EXPECT_EQ(fakes.input->runs_stopped(), stopped + 1) << "the typing was stopped where it waited";
    EXPECT_EQ(fakes.input->field(), c.field);
    EXPECT_EQ(fakes.input->paste_chords(), 0);
    EXPECT_EQ(fakes.clipboard->text(), answer);
    EXPECT_EQ(state->inner.lock()->history.size(), records + 1);
    EXPECT_EQ(state->inner.lock()->history.front().polished_text, answer);
    EXPECT_TRUE(std::holds_alternative<PhaseSavedToClipboard>(state->inner.lock()->phase));
    EXPECT_EQ(state->inner.lock()->status_banner, kScreenLockedBanner);
  }
  fakes.session_lock->set_locked(false);
}

// The screen locks while the paste of the rest is on its way (the target typed the start and
// had not fetched the rest when the locker took the keyboard): the paste keys are out and may
// still be read after the unlock, so the clipboard keeps the rest they meant, not the whole
// text, whose start the target already has.
TEST_F(InjectorFinish, ALockDuringThePasteOfTheRestLeavesTheRestOnTheClipboard) {
  preview = "今天";
  answer = "今天天气很好。";
  fakes.input->set_field(U"");
  fakes.input->clear();
  fakes.input->stop_runs_after(1);
  fakes.input->on_paste([this] {
    fakes.session_lock->set_locked(true);
    return std::optional<std::string>();  // read only after the unlock
  });
  fakes.clipboard->set_text_as_user("user's own");
  state->inner.lock()->status_banner.clear();
  dictate(true);
  fakes.input->stop_runs_after(std::nullopt);
  EXPECT_EQ(fakes.input->field(), "今天天");
  EXPECT_EQ(fakes.clipboard->text(), "气很好。");
  EXPECT_TRUE(fakes.clipboard->writes().empty()) << "nothing is written over the rest";
  EXPECT_EQ(state->inner.lock()->status_banner, kScreenLockedBanner);
  EXPECT_EQ(state->inner.lock()->history.front().polished_text, answer);
  fakes.session_lock->set_locked(false);
}

// A language model that never stops answering, typed live into the field: the typing stops
// at the request's time limit and the locally corrected text takes its place, whether or
// not the user pressed Esc while it typed (the finish is past the recording: Esc goes to the
// application and cancels nothing).
TEST_F(InjectorFinish, AnEndlessAnswerTypedLiveStopsAtItsTimeLimit) {
  struct Case {
    const char* name;
    bool esc_while_typing;
  };
  const Case cases[] = {{"left to answer", false}, {"Esc while it types", true}};
  vl::test::MockHttpServer server;
  state->inner.lock()->preferences.base_url = server.base_url();
  auto clients = std::make_shared<vl::LlmClients>(vl::LlmClients{
      .proxied = nullptr,
      .direct = vl::HttpClient::build({.connect_timeout = std::chrono::milliseconds(1000),
                                       .total_timeout = std::chrono::milliseconds(2000),
                                       .proxy = vl::ProxyMode::direct})});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(vl::test::MockResponse::sse({{"data: {\"choices\":[{\"delta\":{\"content\":\"啊\"}}]}\n\n",
                                                 std::chrono::milliseconds(1)}},
                                               vl::test::MockResponse::End::endless));
    fakes.input->set_field(U"前文");
    fakes.input->clear();
    std::size_t typed = 0;
    request = [&](const vl::polish::CompletionRequest& r, const vl::polish::FragmentObserver& sink,
                  std::stop_token stop) {
      EXPECT_EQ(r.max_tokens, 180u);
      return vl::polish::stream_polish(r, *clients, [&](std::string_view f, bool first) {
        sink(f, first);
        if (++typed == 5 && c.esc_while_typing) cancel_active_dictation(state);
      }, stop);
    };
    const auto records = state->inner.lock()->history.size();
    dictate(true);
    EXPECT_GT(typed, 5u) << "an Esc did not stop it";
    EXPECT_EQ(fakes.input->field(), "前文今天天气不错");
    EXPECT_EQ(state->inner.lock()->history.size(), records + 1);
  }
}

TEST_F(InjectorFinish, StreamBookkeepingStartsFromWhatIsTyped) {
  struct Case {
    const char* name;
    std::string exe;
    bool has_target, focus_takes_text;
    bool ready;
  };
  const Case cases[] = {
      {"own window never", "vocalith", true, true, false},
      {"target captured at start", "gedit", true, false, true},
      {"no target at start, the live query decides", "gedit", false, true, true},
      {"no target at all", "gedit", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vl::injector::InjectorState injector({.exe_name = c.exe, .has_target = c.has_target});
    {
      auto r = injector.record.lock();
      r->typed_text = "已打";
      r->polish_text = "旧";
      r->polish_diverged = true;
    }
    vl::test::FakeFocus focus;
    focus.set({.window = c.focus_takes_text ? std::optional<std::uint64_t>(1) : std::nullopt,
               .selection = {.takes_text = c.focus_takes_text}});
    EXPECT_EQ(prepare_injection_target(injector, &focus), c.ready);
    auto r = injector.record.lock();
    if (c.exe == "vocalith") {
      EXPECT_EQ(r->polish_text, "旧");
    } else {
      EXPECT_EQ(r->polish_base, "已打");
      EXPECT_TRUE(r->polish_text.empty());
      EXPECT_FALSE(r->polish_diverged);
    }
  }
}

}  // namespace
