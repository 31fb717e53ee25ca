// The finish of a dictation over fakes: the guards, empty transcripts, backend choice with
// the banner and the cloud channel, delivery choice, a cancel that leaves the run alone, the
// history record, learning.
#include "core/state/dictation.hpp"
#include "core/state/finish.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "audio/downloader/small_disk.hpp"
#include "core/lexicon/lexicon_edits.hpp"
#include "core/lexicon/test_util.hpp"
#include "core/state/credentials.hpp"
#include "core/state/dictation_record.hpp"
#include "core/state/file_saves.hpp"
#include "core/state/finish_services.hpp"
#include "system/hotkey/hook_state.hpp"
#include "system/hotkey/win_hook.hpp"
#include "finish_fixture.hpp"

namespace {

using namespace vl::state;
using vl::DictationMode;
using vl::polish::Completion;
using vl::polish::CompletionRequest;
using vl::test::FakeRecognition;
using vl::test::run_task;

struct FinishFixture : vl::test::EngineFixture {
  FakeRecognition recognition;
  std::expected<Completion, std::string> answer = Completion{"今天天气很好。", 42};
  std::vector<CompletionRequest> requests;
  std::vector<DictationPhase> phases;
  std::vector<std::string> pasted, clipboard;
  std::mutex prepared_mutex;  // the paste is prepared on the pool while the test reads
  std::vector<std::string> prepared;  // the process name of each paste prepared
  // The finish posts jobs here that it does not await: they are joined before the members
  // they write to go. Two threads: a job may wait on the sound server meanwhile.
  boost::asio::thread_pool pool{2};
  boost::asio::any_io_executor blocking = pool.get_executor();
  bool paste_works = true, input_target = true;
  std::function<void()> during_polish;
  std::function<void(const DictationPhase&)> on_phase;

  FinishFixture() {
    state->engine->sense_voice_loaded->store(false);  // the local route returns the live text
    auto inner = state->inner.lock();
    inner->context = {.process_name = "notepad", .exe_name = "notepad.exe", .window_title = "记事本"};
    inner->preferences.enable_fast_bypass_for_short_phrases = false;
  }
  ~FinishFixture() override { pool.join(); }

  void put_key(std::string_view key, std::string value) {
    // Through the state's credential cache, as the program's own key saving does.
    ASSERT_TRUE(write_credential(*state->platform.credentials, key, value));
  }

  FinishEnv env() {
    FinishEnv e;
    e.blocking = blocking;
    e.tail_wait = std::chrono::milliseconds(0);
    e.learn_first_delay = e.learn_second_delay = std::chrono::milliseconds(1);
    e.transcript = recognition.services();
    e.polish_request = [this](const CompletionRequest& r, const vl::polish::FragmentObserver&, std::stop_token) {
      requests.push_back(r);
      if (during_polish) during_polish();
      return answer;
    };
    e.desktop.set_phase = [this](AppState& s, DictationPhase p) {
      phases.push_back(p);
      if (on_phase) on_phase(p);
      store_phase(s, std::move(p));
    };
    e.desktop.has_input_target = [this] { return input_target; };
    e.desktop.write_clipboard = [this](const std::string& t) {
      clipboard.push_back(t);
      return true;
    };
    e.desktop.prepare_paste = [this](const vl::polish::SessionContext& context) {
      std::lock_guard lock(prepared_mutex);
      prepared.push_back(context.process_name);
    };
    e.desktop.paste_final_text = [this](const std::string& t, const vl::polish::SessionContext&) {
      // As the real paste: one the target did not fetch leaves its text on the clipboard.
      (paste_works ? pasted : clipboard).push_back(t);
      return paste_works;
    };
    return e;
  }

  // Starts a local-route dictation whose transcript is `spoken`, then finishes it.
  void dictate(std::string spoken) {
    record(1.0, false, false, !spoken.empty(), std::move(spoken));
    state->is_recording->store(true);
    auto e = env();  // named: see blocking_job.hpp on temporaries passed to coroutines
    run_task(finish_dictation(state, std::move(e)));
  }
  DictationPhase last_phase() { return state->inner.lock()->phase; }
  std::vector<DictationRecord> history() { return state->inner.lock()->history; }
};

TEST_F(FinishFixture, GuardsLeaveEverythingAlone) {
  auto before = vl::hotkey::hotkey_hook_state().lock()->press_generation;
  auto e = env();
  run_task(finish_dictation(state, e));  // nothing records
  EXPECT_EQ(vl::hotkey::hotkey_hook_state().lock()->press_generation, before);
  state->is_recording->store(true);
  state->is_finishing->store(true);  // another finish owns the dictation
  run_task(finish_dictation(state, e));
  EXPECT_TRUE(state->is_recording->load());
  EXPECT_TRUE(state->is_finishing->load());
  EXPECT_TRUE(phases.empty());
}

// The selection is read on a thread of its own. A read that comes back after the user
// stopped speaking still makes the words a rewrite when it is in before the finish needs it;
// one later than the finish's wait changes nothing, not even the pill's form.
TEST_F(FinishFixture, AContextReadStillOutIsWaitedForThenClosed) {
  struct Case {
    const char* name;
    bool back_after_the_finish;  // else 50 ms into it, well inside its wait
    std::chrono::milliseconds wait;
    DictationMode mode;
    const char* selection_kept;
  };
  const Case cases[] = {
      {"back during the wait", false, std::chrono::seconds(5), DictationMode::rewriteSelection, "原来的句子"},
      {"back after the wait", true, std::chrono::milliseconds(50), DictationMode::dictate, ""},
  };
  put_key("deepseek_api_key", "k");
  auto services = std::make_shared<DictationServices>();
  services->foreground_app_info = [] { return ForegroundApp{"gedit", "gedit", "笔记"}; };
  services->read_focused_selection = [] { return FocusedSelectionRead{"原来的句子", "", true}; };
  state->dictation_services.replace(services);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    phases.clear();
    const std::uint64_t generation = ++*state->dictation_generation->lock();
    state->context_read.replace({generation, true, false});
    {
      auto inner = state->inner.lock();
      inner->dictation_mode = DictationMode::dictate;
      inner->context.selected_text.clear();
    }
    auto late_read = [this, generation] { capture_session_context(state, generation); };
    std::thread during;
    if (!c.back_after_the_finish) {
      during = std::thread([late_read] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        late_read();
      });
    }
    record(1.0, false, false, true, "把它改得正式一点");
    state->is_recording->store(true);
    auto e = env();
    e.context_wait = c.wait;
    run_task(finish_dictation(state, std::move(e)));
    if (during.joinable()) during.join();
    if (c.back_after_the_finish) late_read();
    ASSERT_FALSE(history().empty());
    EXPECT_EQ(history().front().mode, c.mode) << "the newest record";
    EXPECT_EQ(state->inner.lock()->context.selected_text, c.selection_kept);
    EXPECT_FALSE(state->context_read.lock()->pending);
    for (const auto& p : phases) EXPECT_FALSE(std::holds_alternative<PhaseListening>(p)) << "no listening form after the finish began";
  }
}

TEST_F(FinishFixture, DeliveryChoice) {
  struct Case {
    const char* name;
    bool has_target, input_target, paste_works, own_window;
    bool expect_paste;
    bool expect_clipboard;
  };
  const Case cases[] = {
      {"paste into the target", true, true, true, false, true, false},
      {"target found only now", false, true, true, false, true, false},
      {"no input target: clipboard", false, false, true, false, false, true},
      {"paste failed: clipboard, never completed", true, true, false, false, false, true},
      {"own window: sandbox", true, true, true, true, false, false},
  };
  put_key("deepseek_api_key", "k");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pasted.clear();
    clipboard.clear();
    phases.clear();
    input_target = c.input_target;
    paste_works = c.paste_works;
    {
      auto inner = state->inner.lock();
      inner->context.has_target = c.has_target;
      inner->sandbox_dictation = c.own_window;
      inner->sandbox_base_text = "前文";
      inner->sandbox_text = "前文";
    }
    const auto records = history().size();
    dictate("今天天气不错");
    EXPECT_EQ(pasted.size(), c.expect_paste ? 1u : 0u);
    EXPECT_EQ(clipboard.size(), c.expect_clipboard ? 1u : 0u);
    EXPECT_EQ(history().size(), records + 1);
    EXPECT_FALSE(state->is_finishing->load());
    EXPECT_FALSE(state->is_recording->load());
    if (c.expect_clipboard) {
      EXPECT_EQ(clipboard[0], "今天天气很好。");
      ASSERT_TRUE(std::holds_alternative<PhaseSavedToClipboard>(last_phase()));
      EXPECT_EQ(std::get<PhaseSavedToClipboard>(last_phase()).text_preview, kClipboardPhaseText);
    } else {
      ASSERT_TRUE(std::holds_alternative<PhaseCompleted>(last_phase()));
      EXPECT_EQ(std::get<PhaseCompleted>(last_phase()).final_text, "今天天气很好。");
      EXPECT_EQ(std::get<PhaseCompleted>(last_phase()).latency_ms, 42u);
    }
    if (c.own_window) { EXPECT_EQ(state->inner.lock()->sandbox_text, "前文今天天气很好。"); }
    // Polishing showed the locally corrected text first.
    ASSERT_FALSE(phases.empty());
    EXPECT_TRUE(std::holds_alternative<PhasePolishing>(phases.front()));
  }
}

TEST_F(FinishFixture, RecordFields) {
  put_key("deepseek_api_key", "k");
  vl::lexicon::upsert_lexicon_term(*state->lexicon, "天气", {}, vl::lexicon::LexiconCategory::Memo, 9);
  dictate(" 今天天气不错 ");
  ASSERT_EQ(history().size(), 1u);
  const auto r = history()[0];
  EXPECT_EQ(r.id.size(), 36u);
  EXPECT_EQ(r.raw_transcript, "今天天气不错");
  EXPECT_EQ(r.polished_text, "今天天气很好。");
  EXPECT_NEAR(r.duration_seconds, 1.0, 0.5);
  EXPECT_EQ(r.polish_latency_ms, 42u);
  EXPECT_EQ(r.target_app_name, "notepad");
  EXPECT_EQ(r.mode, vl::DictationMode::dictate);
  ASSERT_FALSE(r.matched_terms.empty());
  EXPECT_EQ(r.matched_terms[0], "天气");
  // The delivered text mentions the term: its hit count rose and lexicon.json was saved.
  auto entries = state->lexicon->entries();
  auto it = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.term == "天气"; });
  ASSERT_NE(it, entries.end());
  EXPECT_EQ(it->hit_count, 1);
  EXPECT_TRUE(std::filesystem::exists(state->history_path));
}

TEST_F(FinishFixture, EmptyTranscriptEndsIdleWithoutARecord) {
  dictate("   ");
  EXPECT_TRUE(std::holds_alternative<PhaseIdle>(last_phase()));
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(requests.empty());
  EXPECT_FALSE(state->is_finishing->load());
}

TEST_F(FinishFixture, MissingKeyBannerAndLocalResult) {
  dictate("今天天气不错");
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(state->inner.lock()->status_banner, "⚠️ 当前生效的「DeepSeek」尚未填入 API Key，本次仅执行本地词库纠偏");
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].polished_text, "今天天气不错");
  EXPECT_EQ(history()[0].polish_latency_ms, 0u);
}

TEST_F(FinishFixture, CloudChannelSendsPolishingToTheCloudService) {
  put_key("vocalith_cloud_jwt", "jwt-token");
  state->inner.lock()->preferences.use_official_cloud_trial = true;
  state->inner.lock()->preferences.selected_provider = vl::LLMProvider::anthropic;
  dictate("今天天气不错");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].base_url, std::string(kDefaultCloudRoot) + "/api/llm/v1");
  EXPECT_EQ(requests[0].model, "deepseek-flash");
  EXPECT_EQ(requests[0].api_key, "jwt-token");
  EXPECT_EQ(requests[0].provider, vl::LLMProvider::deepseek);
}

// Once the finish has begun the dictation no longer records: Esc is the applications' again
// and a cancel (Esc's or the page's cancel_dictation) while the language model answers or
// while the text is pasted does nothing. The run completes: the text arrives, the record is
// kept.
TEST_F(FinishFixture, ACancelWhileTheFinishRunsLeavesItToComplete) {
  struct Case {
    const char* name;
    bool during_paste;  // else while the language model answers
  };
  const Case cases[] = {{"while the model answers", false}, {"during the paste", true}};
  put_key("deepseek_api_key", "k");
  bool esc_kept = true;
  auto cancel = [&] {
    esc_kept = vl::hotkey::wanted_grabs(vl::hotkey::hotkey_hook_state().copy()).escape;
    cancel_active_dictation(state);  // the command's and the hook's cancel
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pasted.clear();
    phases.clear();
    esc_kept = true;
    during_polish = c.during_paste ? std::function<void()>() : std::function<void()>(cancel);
    const auto records = history().size();
    auto e = env();
    if (c.during_paste) {
      e.desktop.paste_final_text = [&](const std::string& t, const vl::polish::SessionContext&) {
        cancel();
        pasted.push_back(t);
        return true;
      };
    }
    record(1.0, false, false, true, "今天天气不错");
    state->is_recording->store(true);
    run_task(finish_dictation(state, std::move(e)));
    EXPECT_FALSE(esc_kept) << "Esc reaches the application while the finish runs";
    EXPECT_EQ(pasted, std::vector<std::string>{"今天天气很好。"});
    ASSERT_EQ(history().size(), records + 1);
    EXPECT_EQ(history()[0].polished_text, "今天天气很好。");
    EXPECT_TRUE(std::holds_alternative<PhaseCompleted>(last_phase()));
    EXPECT_FALSE(state->is_finishing->load());
  }
}

// A start stopped by the finish after it began its record but before it opened its streaming
// session: the session record still holds the previous dictation's text, which is not this
// dictation's transcript.
TEST_F(FinishFixture, ADictationWithoutItsOwnSessionGetsNoEarlierSessionsText) {
  put_key("deepseek_api_key", "k");
  {
    auto& live = *state->engine->volc->live_state;
    std::lock_guard lock(live.mutex);
    live.state.latest_text = "上一次听写的原文";  // as the previous session left it
    live.state.active = false;
  }
  record(1.0, true, false, true);
  {
    std::lock_guard lock(state->engine->recording->mutex);
    state->engine->recording->state.session_open = false;
  }
  state->is_recording->store(true);
  auto e = env();
  e.transcript = make_transcript_services(state, {}, {});  // the program's, over the session record
  run_task(finish_dictation(state, std::move(e)));
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(pasted.empty());
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(std::holds_alternative<PhaseIdle>(last_phase()));
}

TEST_F(FinishFixture, FailedRewriteLeavesTheSelectionAlone) {
  put_key("deepseek_api_key", "k");
  answer = std::unexpected(std::string("网络请求失败：超时"));
  {
    auto inner = state->inner.lock();
    inner->status_banner = "✅ 上一条横幅";
    inner->dictation_mode = vl::DictationMode::rewriteSelection;
    inner->context.selected_text = "一段重要的文字";
  }
  dictate("把它翻译成英文");
  EXPECT_TRUE(pasted.empty());
  EXPECT_TRUE(clipboard.empty());
  EXPECT_TRUE(history().empty());
  ASSERT_TRUE(std::holds_alternative<PhaseError>(last_phase()));
  EXPECT_EQ(std::get<PhaseError>(last_phase()).message, "改写未完成：大模型请求失败，选中文字保持原样");
  EXPECT_EQ(state->inner.lock()->status_banner, "✅ 上一条横幅");
}

TEST_F(FinishFixture, RewriteLearnsOnlyAMisheardWording) {
  struct Case {
    const char* name;
    std::string selected, answer;
    bool learnt;
    bool lexicon_full = false;  // last: it fills the lexicon for good
    bool disk_full = false;     // lexicon.json cannot take it: learnt in memory, not announced
  };
  const Case cases[] = {
      {"misheard word corrected", "北井", "北京", true},
      {"misheard word, no room on the disk", "方按", "方案", true, false, true},
      {"a translation is a one-off", "今天天气", "Today's weather", false},
      {"a new name asked for", "我们明天去北京开会", "我们明天去上海开会", false},
      {"misheard word, lexicon full", "杭洲", "杭州", false, true},
  };
  put_key("deepseek_api_key", "k");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = Completion{c.answer, 10};
    if (c.lexicon_full) {
      state->lexicon->replace_entries(vl::lexicon::test::full_lexicon());
    }
    std::optional<vl::test::SmallDisk> disk;
    if (c.disk_full) {
      disk.emplace(state->lexicon->path().parent_path());
      if (!disk->is_tmpfs()) continue;
      disk->fill();
    }
    {
      auto inner = state->inner.lock();
      inner->dictation_mode = vl::DictationMode::rewriteSelection;
      inner->context.selected_text = c.selected;
      inner->status_banner.clear();
    }
    dictate("改一下");
    auto entries = state->lexicon->entries();
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
      return std::find(e.aliases.begin(), e.aliases.end(), c.selected) != e.aliases.end();
    });
    EXPECT_EQ(it != entries.end(), c.learnt);
    if (c.learnt) {
      EXPECT_EQ(it->term, c.answer);
      EXPECT_EQ(it->weight, 9);
      EXPECT_EQ(it->category, vl::lexicon::LexiconCategory::LearnedCorrection);
    }
    const std::string banner = state->inner.lock()->status_banner;
    if (c.learnt && !c.disk_full) EXPECT_EQ(banner, "✨ 语音纠偏已永久记入词库：「北井」➔「北京」");
    if (c.disk_full) {
      // The history's save after it fails too, and has the last word.
      EXPECT_TRUE(banner.starts_with(kHistoryUnsavedBanner)) << banner;
      EXPECT_TRUE(state->lexicon->save_mutex().save_owed());
    }
    if (c.lexicon_full) {
      EXPECT_EQ(state->inner.lock()->status_banner,
                "⚠️ 词库已满（200000 个词条），纠偏「杭洲」➔「杭州」未能记入，请先删除不用的词条");
    }
    ASSERT_FALSE(pasted.empty());
    EXPECT_EQ(pasted.back(), c.answer);
  }
}

TEST_F(FinishFixture, LaterEditOfTheSandboxIsLearnt) {
  struct Case {
    const char* name;
    bool lexicon_full;
    std::string banner;  // the whole banner, or how it begins with `disk_full`
    bool disk_full = false;
  };
  const Case cases[] = {
      {"learnt", false, "✨ 自学习词典已自动记住纠偏：「北井」➔「北京」"},
      {"learnt, no room on the disk: not announced", false, std::string(kLexiconUnsavedBanner), true},
      {"lexicon full: not remembered", true,
       "⚠️ 词库已满（200000 个词条），纠偏「北井」➔「北京」未能记入，请先删除不用的词条"},
  };
  put_key("deepseek_api_key", "k");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.lexicon_full) {
      state->lexicon->replace_entries(vl::lexicon::test::full_lexicon());
    }
    std::optional<vl::test::SmallDisk> disk;
    if (c.disk_full) {
      disk.emplace(state->lexicon->path().parent_path());
      if (!disk->is_tmpfs()) continue;
      disk->fill();
    }
    answer = Completion{"我们明天去北井开会", 10};
    {
      auto inner = state->inner.lock();
      inner->sandbox_dictation = true;
      inner->sandbox_base_text = "";
      inner->status_banner.clear();
    }
    // The user fixes the word right after the delivery.
    on_phase = [this](const DictationPhase& p) {
      if (std::holds_alternative<PhaseCompleted>(p)) state->inner.lock()->sandbox_text = "我们明天去北京开会";
    };
    dictate("我们明天去北京开会");
    const std::string banner = state->inner.lock()->status_banner;
    if (c.disk_full) {
      EXPECT_TRUE(banner.starts_with(c.banner)) << banner;
    } else {
      EXPECT_EQ(banner, c.banner);
    }
  }
}

TEST_F(FinishFixture, FailureUndoesTheStartAndShowsTheError) {
  struct Case {
    const char* name;
    bool muted;
  };
  for (auto c : {Case{"muted by us: unmuted", true}, Case{"not muted: output left alone", false}}) {
    SCOPED_TRACE(c.name);
    const auto mute_calls = fakes.audio->mute_calls().size();
    state->auto_mute->muted().lock()->muted = c.muted;
    std::uint64_t generation = 0;
    {
      auto hook = vl::hotkey::hotkey_hook_state().lock();
      hook->dictation_active = hook->trigger_held = hook->started_by_hold = true;
      generation = hook->press_generation;
    }
    state->is_recording->store(true);
    state->inner.lock()->status_banner = "✅ 上一条横幅";
    fail_dictation(state, "麦克风无法打开");
    EXPECT_FALSE(state->is_recording->load());
    EXPECT_FALSE(state->auto_mute->muted().lock()->muted);
    EXPECT_EQ(fakes.audio->mute_calls().size(), mute_calls + (c.muted ? 1 : 0));
    {
      auto hook = vl::hotkey::hotkey_hook_state().lock();
      EXPECT_FALSE(hook->dictation_active || hook->started_by_hold);
      // The key is still down: its release must still end that press.
      EXPECT_TRUE(hook->trigger_held);
      hook->trigger_held = false;
      EXPECT_EQ(hook->press_generation, generation + 1);
    }
    ASSERT_TRUE(std::holds_alternative<PhaseError>(last_phase()));
    EXPECT_EQ(std::get<PhaseError>(last_phase()).message, "麦克风无法打开");
    EXPECT_EQ(state->inner.lock()->status_banner, "✅ 上一条横幅") << "the error phase alone says it";
  }
}

// The clipboard is taken for the paste while the text is being made, for the window the
// dictation goes to; not when the text is typed or stays in the program's own window, and
// not when there is nothing to deliver.
TEST_F(FinishFixture, ThePasteIsPreparedWhileTheTextIsMade) {
  struct Case {
    const char* name;
    const char* spoken;
    bool own_window, live_inline, rewrite;
    std::vector<std::string> prepared;
  };
  const Case cases[] = {
      {"paste into the target", "今天天气不错", false, false, false, {"notepad"}},
      {"rewrite of a selection", "改得正式一点", false, true, true, {"notepad"}},
      {"typed live", "今天天气不错", false, true, false, {}},
      {"own window", "今天天气不错", true, false, false, {}},
      {"nothing heard", "", false, false, false, {}},
  };
  boost::asio::thread_pool in_order(1);  // one thread: its jobs run in order
  blocking = in_order.get_executor();
  put_key("deepseek_api_key", "k");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(prepared_mutex);
      prepared.clear();
    }
    {
      auto inner = state->inner.lock();
      inner->sandbox_dictation = c.own_window;
      inner->preferences.enable_live_inline_typing = c.live_inline;
      inner->dictation_mode = c.rewrite ? DictationMode::rewriteSelection : DictationMode::dictate;
      inner->context.selected_text = c.rewrite ? "原来的句子" : "";
    }
    dictate(c.spoken);
    std::promise<void> drained;
    boost::asio::post(in_order, [&] { drained.set_value(); });
    drained.get_future().wait();
    std::lock_guard lock(prepared_mutex);
    EXPECT_EQ(prepared, c.prepared);
  }
  in_order.join();
  blocking = pool.get_executor();
}

// A sound server that is slow to answer: the text goes into the target meanwhile, and the
// sound still comes back once the server answers.
TEST_F(FinishFixture, TheTextDoesNotWaitForTheUnmute) {
  struct SlowOutput : vl::test::FakeAudioDevices {
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    bool set_output_mute(const std::string& sink, bool mute) override {
      answered.wait_for(std::chrono::seconds(2));
      return FakeAudioDevices::set_output_mute(sink, mute);
    }
  };
  auto output = std::make_shared<SlowOutput>();
  output->set_default_sink("speaker");
  output->set_sink_muted("speaker", true);
  state->auto_mute = std::make_shared<AutoMuteState>(output);
  *state->auto_mute->muted().lock() = {true, "speaker"};
  put_key("deepseek_api_key", "k");
  dictate("今天天气不错");
  EXPECT_EQ(pasted, std::vector<std::string>{"今天天气很好。"});
  EXPECT_TRUE(output->sink_muted("speaker")) << "the server has not answered yet";
  output->answer.set_value();
  for (int i = 0; i < 500 && output->sink_muted("speaker"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(output->sink_muted("speaker"));
  EXPECT_FALSE(state->auto_mute->muted().lock()->muted);
}

// Typed live into a target that stopped reading, the delivery leaves on the clipboard what
// the target lacks: the closing phase says which (the rest, or all of the text), and the
// finish writes nothing over it.
TEST_F(FinishFixture, TheClosingPhaseSaysWhatTheClipboardHolds) {
  using vl::injector::Delivery;
  struct Case {
    const char* name;
    Delivery delivery;
    std::optional<std::string_view> saved;  // the savedToClipboard text; nullopt: completed
  };
  const Case cases[] = {
      {"delivered", Delivery::delivered, std::nullopt},
      {"all of it on the clipboard", Delivery::on_clipboard, kClipboardPhaseText},
      {"the rest on the clipboard", Delivery::rest_on_clipboard, kRestOnClipboardPhaseText},
  };
  put_key("deepseek_api_key", "k");
  state->inner.lock()->preferences.enable_live_inline_typing = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clipboard.clear();
    state->inner.lock()->live_typing = std::make_shared<vl::injector::InjectorState>(vl::polish::SessionContext{});
    const auto records = history().size();
    auto e = env();
    e.desktop.deliver_final_text = [&](vl::injector::InjectorState&, const std::string&) { return c.delivery; };
    record(1.0, false, false, true, "今天天气不错");
    state->is_recording->store(true);
    run_task(finish_dictation(state, std::move(e)));
    EXPECT_TRUE(clipboard.empty());
    EXPECT_EQ(history().size(), records + 1);
    if (c.saved) {
      ASSERT_TRUE(std::holds_alternative<PhaseSavedToClipboard>(last_phase()));
      EXPECT_EQ(std::get<PhaseSavedToClipboard>(last_phase()).text_preview, *c.saved);
    } else {
      EXPECT_TRUE(std::holds_alternative<PhaseCompleted>(last_phase()));
    }
  }
}

// A quit while the finish runs (the model still answering, or a target that stopped reading
// holding up the delivery) keeps the dictation: the quit puts the record in as far as it is
// known, the locally corrected words before the answer is in. A finish that ends after all
// replaces that record rather than adding another. A rewrite's spoken instruction is not kept.
TEST_F(FinishFixture, AQuitBeforeTheFinishEndsKeepsTheDictationOnce) {
  struct Case {
    const char* name;
    bool during_paste;  // else while the model answers
    bool rewrite;
    std::optional<std::string> kept;  // what the quit found to keep
  };
  const Case cases[] = {
      {"while the model answers", false, false, "今天天气不错"},
      {"during the paste", true, false, "今天天气很好。"},
      {"a rewrite while the model answers", false, true, std::nullopt},
  };
  put_key("deepseek_api_key", "k");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto inner = state->inner.lock();
      inner->dictation_mode = c.rewrite ? DictationMode::rewriteSelection : DictationMode::dictate;
      inner->context.selected_text = c.rewrite ? "原来的句子" : "";
    }
    const auto records = history().size();
    std::optional<std::string> kept;
    auto quit = [&] {
      if (land_unfinished_record(*state)) kept = history().front().polished_text;
    };
    during_polish = c.during_paste ? std::function<void()>() : std::function<void()>(quit);
    auto e = env();
    if (c.during_paste) {
      e.desktop.paste_final_text = [&](const std::string&, const vl::polish::SessionContext&) {
        quit();
        return true;
      };
    }
    record(1.0, false, false, true, "今天天气不错");
    state->is_recording->store(true);
    run_task(finish_dictation(state, std::move(e)));
    EXPECT_EQ(kept, c.kept);
    ASSERT_EQ(history().size(), records + 1);
    EXPECT_EQ(history()[0].polished_text, "今天天气很好。");
    EXPECT_FALSE(land_unfinished_record(*state)) << "nothing is left for a later quit";
  }
  during_polish = nullptr;
}

TEST_F(FinishFixture, ExceptionInTheRunStillClearsTheFinishingFlag) {
  put_key("deepseek_api_key", "k");
  during_polish = [] { throw std::runtime_error("boom"); };
  dictate("今天天气不错");
  EXPECT_FALSE(state->is_finishing->load());
  EXPECT_TRUE(std::holds_alternative<PhaseIdle>(last_phase()));
  // The next dictation finishes normally.
  during_polish = nullptr;
  dictate("今天天气不错");
  EXPECT_EQ(history().size(), 1u);
}

}  // namespace
