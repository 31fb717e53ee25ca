#include <gtest/gtest.h>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "common/fs.hpp"
#include "core/state/app_state.hpp"
#include "audio/downloader/small_disk.hpp"
#include "core/lexicon/lexicon_edits.hpp"
#include "core/state/dictation_record.hpp"
#include "core/state/history_save.hpp"
#include "core/state/persistence.hpp"
#include "core/state/recognition_settings.hpp"
#include "core/state/test_util.hpp"
#include "lib/app.hpp"
#include "support/fake_accessibility_status.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_clipboard.hpp"
#include "support/fake_platform.hpp"
#include "support/log_tap.hpp"

namespace {

// Records every window operation and exit request, in order.
class RecordingHandle : public vl::test::FakeAppHandle {
 public:
  std::vector<std::string> ops;
  bool main_exists = true;
  bool main_can_be_made = true;
  bool has_window(std::string_view label) override { return label == "main" ? main_exists : true; }
  void recreate_window(std::string_view l) override {
    ops.push_back("recreate " + std::string(l));
    if (l == "main" && main_can_be_made) main_exists = true;
  }
  void show_window(std::string_view l) override { ops.push_back("show " + std::string(l)); }
  void hide_window(std::string_view l) override { ops.push_back("hide " + std::string(l)); }
  void unminimize_window(std::string_view l) override { ops.push_back("unminimize " + std::string(l)); }
  void focus_window(std::string_view l) override { ops.push_back("focus " + std::string(l)); }
  void request_exit(int code) override { ops.push_back("exit " + std::to_string(code)); }
};

struct HandlerFixture : ::testing::Test {
  vl::test::TempDir dir;
  vl::test::FakePlatform fakes = vl::test::make_fake_platform_parts(dir.path);
  std::shared_ptr<vl::state::AppState> state = vl::state::AppState::create(fakes.platform());
  std::shared_ptr<RecordingHandle> handle = std::make_shared<RecordingHandle>();
  std::shared_ptr<vl::test::FakeClipboard> clipboard = std::make_shared<vl::test::FakeClipboard>();
  vl::lib::AppContext app{state, handle, clipboard, nullptr};
};

TEST_F(HandlerFixture, CloseRequestsOfTheMainWindowFollowMinimizeToTray) {
  using vl::shell::WindowEventKind;
  struct Case {
    const char* name;
    const char* label;
    WindowEventKind kind;
    bool to_tray;
    bool prevented;
    std::vector<std::string> ops;
  };
  const Case cases[] = {
      {"main to tray", "main", WindowEventKind::close_requested, true, true, {"hide main"}},
      {"main closes", "main", WindowEventKind::close_requested, false, false, {}},
      {"pill never kept", "pill", WindowEventKind::close_requested, true, false, {}},
      {"other event", "main", WindowEventKind::focus_in, true, false, {}},
  };
  for (const auto& c : cases) {
    handle->ops.clear();
    state->inner.lock()->preferences.minimize_to_tray = c.to_tray;
    vl::shell::WindowEvent event{c.label, c.kind};
    vl::lib::handle_main_window_event(*state, *handle, event);
    EXPECT_EQ(event.prevent_close, c.prevented) << c.name;
    EXPECT_EQ(handle->ops, c.ops) << c.name;
  }
}

TEST_F(HandlerFixture, ShowRestoresShowsAndFocusesInThatOrder) {
  vl::lib::on_second_instance(*handle);
  EXPECT_EQ(handle->ops, (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
}

TEST_F(HandlerFixture, EveryWayBackMakesADestroyedMainWindowAgain) {
  const std::vector<std::string> remade{"recreate main", "unminimize main", "show main", "focus main"};
  struct Case {
    const char* name;
    std::function<void()> show;
    bool can_be_made;
    std::vector<std::string> ops;
  };
  const Case cases[] = {
      {"tray menu show", [&] { vl::lib::handle_tray_menu_event(app, "show"); }, true, remade},
      {"tray icon left click",
       [&] { vl::lib::handle_tray_icon_event(*handle, {vl::shell::TrayIconEvent::Kind::click}); }, true, remade},
      {"second start", [&] { vl::lib::on_second_instance(*handle); }, true, remade},
      {"window cannot be made", [&] { vl::lib::on_second_instance(*handle); }, false, {"recreate main"}},
  };
  for (const auto& c : cases) {
    handle->ops.clear();
    handle->main_exists = false;
    handle->main_can_be_made = c.can_be_made;
    c.show();
    EXPECT_EQ(handle->ops, c.ops) << c.name;
  }
}

TEST_F(HandlerFixture, TrayIconShowsOnlyOnAReleasedLeftClick) {
  using K = vl::shell::TrayIconEvent::Kind;
  using B = vl::shell::TrayButton;
  using S = vl::shell::TrayButtonState;
  struct Case {
    const char* name;
    vl::shell::TrayIconEvent event;
    bool shows;
  };
  const Case cases[] = {
      {"left up", {K::click, B::left, S::up}, true},
      {"left down", {K::click, B::left, S::down}, false},
      {"right up", {K::click, B::right, S::up}, false},
      {"double", {K::double_click, B::left, S::up}, false},
      {"enter", {K::enter, B::left, S::up}, false},
  };
  for (const auto& c : cases) {
    handle->ops.clear();
    vl::lib::handle_tray_icon_event(*handle, c.event);
    EXPECT_EQ(!handle->ops.empty(), c.shows) << c.name;
  }
}

TEST_F(HandlerFixture, CopyLastCopiesTheNewestPolishedText) {
  vl::lib::handle_tray_menu_event(app, "copy_last");
  EXPECT_FALSE(clipboard->text()) << "an empty history leaves the clipboard alone";

  vl::state::DictationRecord older, newest;
  older.polished_text = "older";
  newest.polished_text = "";
  state->inner.lock()->history = {newest, older};
  vl::lib::handle_tray_menu_event(app, "copy_last");
  EXPECT_EQ(clipboard->text(), "") << "an empty polished text empties the clipboard";
  EXPECT_TRUE(handle->events().empty());
}

TEST_F(HandlerFixture, QuitUnmutesThenExitsWithZero) {
  *state->auto_mute->muted().lock() = {true, "speaker"};
  vl::lib::handle_tray_menu_event(app, "quit");
  EXPECT_EQ(handle->ops, (std::vector<std::string>{"exit 0"}));
  EXPECT_EQ(fakes.audio->mute_calls(), (std::vector<bool>{false}));
  vl::lib::run_event_handler(*state, vl::shell::RunEvent::exit);
  EXPECT_EQ(fakes.audio->mute_calls().size(), 1u) << "the exit event finds the flag cleared";
  vl::lib::handle_tray_menu_event(app, "Quit");
  EXPECT_EQ(handle->ops.size(), 1u) << "ids compare exactly";
}

// A save that fails on a full disk leaves its file owed: the banner names the file and why,
// and the quit writes the change once there is room again, also when another banner
// replaced that one or the user closed it before quitting.
TEST_F(HandlerFixture, TheQuitWritesEveryFileAFailedSaveLeftOwed) {
  using namespace vl::state;
  struct Case {
    const char* name;
    std::string_view banner;
    const char* file;
    std::function<void(AppState&)> change;
    const char* saved;  // what the file holds once the change is written
  };
  const Case cases[] = {
      {"settings", kConfigUnsavedBanner, "config.json",
       [](AppState& s) {
         s.inner.lock()->preferences.trigger_key = vl::TriggerKey::f2;
         (void)save_preferences(s);
       },
       "\"triggerKey\": \"f2\""},
      {"history", kHistoryUnsavedBanner, "history.json",
       [](AppState& s) {
         append_dictation_record(s, build_dictation_record({.transcript = "留在内存", .final_text = "留在内存"}));
       },
       "留在内存"},
      {"lexicon", kLexiconUnsavedBanner, "lexicon.json",
       [](AppState& s) {
         (void)vl::lexicon::upsert_lexicon_term(*s.lexicon, "星河计划", {}, vl::lexicon::LexiconCategory::ProjectTech, 5);
       },
       "星河计划"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vl::test::TempDir own;
    vl::test::FakePlatform parts = vl::test::make_fake_platform_parts(own.path);
    vl::test::SmallDisk disk(own.path / "roaming" / "Vocalith");
    if (!disk.is_tmpfs()) GTEST_SKIP() << "no small disk can be mounted here";
    vl::lib::AppContext quitting{AppState::create(parts.platform()), handle, clipboard, nullptr};
    AppState& s = *quitting.state;
    const auto filler = disk.fill();
    c.change(s);
    const std::string banner = s.inner.lock()->status_banner;
    EXPECT_TRUE(banner.starts_with(c.banner)) << banner;
    EXPECT_NE(banner.find("磁盘空间不足"), std::string::npos) << banner;
    set_status_banner_text(s, "⚠️ 检查更新失败：连接超时");
    EXPECT_EQ(s.inner.lock()->status_banner, "⚠️ 检查更新失败：连接超时") << "a later banner replaces it";
    set_status_banner_text(s, "");  // the user closes it

    std::filesystem::remove(filler);
    vl::lib::handle_tray_menu_event(quitting, "quit");
    EXPECT_NE(vl::read_file(disk.path() / c.file).value_or("").find(c.saved), std::string::npos);
    EXPECT_EQ(s.inner.lock()->status_banner, "");
  }
}

// With nothing owed, the quit writes nothing.
TEST_F(HandlerFixture, AQuitWithNothingOwedWritesNothing) {
  vl::state::DictationRecord record;
  record.polished_text = "only in memory";
  state->inner.lock()->history = {record};
  vl::lib::handle_tray_menu_event(app, "quit");
  EXPECT_FALSE(std::filesystem::exists(state->history_path));
  EXPECT_FALSE(std::filesystem::exists(state->config_path));
}

// A quit while a finish is still delivering (a window that stopped reading holds it up): the
// dictation goes into the history and its file before the process ends.
TEST_F(HandlerFixture, QuitKeepsTheDictationOfAFinishStillUnderWay) {
  vl::test::TempDir own;
  vl::test::FakePlatform parts = vl::test::make_fake_platform_parts(own.path);
  vl::lib::AppContext quitting{vl::state::AppState::create(parts.platform()), handle, clipboard, nullptr};
  vl::state::DictationRecord record;
  record.id = "unfinished";
  record.polished_text = "still being delivered";
  quitting.state->inner.lock()->unfinished_record = record;
  vl::lib::handle_tray_menu_event(quitting, "quit");
  const auto history = quitting.state->inner.lock()->history;
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].polished_text, "still being delivered");
  EXPECT_NE(vl::read_file(quitting.state->history_path).value_or("").find("still being delivered"), std::string::npos);
}

// The accessibility status the program switched on at its start is off again when the quit
// asks the event loop to end; the end of the loop after it changes nothing more.
TEST_F(HandlerFixture, TheQuitSwitchesTheAccessibilityStatusBackOff) {
  auto status = std::make_shared<vl::test::FakeAccessibilityStatus>(false);
  vl::lib::AppContext quitting = app;
  quitting.accessibility = std::make_shared<vl::lib::AccessibilitySwitch>(status);
  quitting.accessibility->switch_on();
  ASSERT_TRUE(status->on());
  handle->ops.clear();
  vl::lib::handle_tray_menu_event(quitting, "quit");
  EXPECT_FALSE(status->on());
  EXPECT_EQ(handle->ops, std::vector<std::string>{"exit 0"});
  quitting.accessibility->put_back();
  EXPECT_EQ(status->switches(), (std::vector<bool>{true, false}));
}

// Calls `seen` with the text of each line the default logger writes while it lives, on the
// writing thread, before the logger goes on; lines of every thread, one at a time: `seen` runs
// under the log tap's lock, so another thread's line waits for it, as it would behind a write
// to a pipe that holds it. Once the watch is gone, `seen` is never called again.
class LineWatch {
 public:
  explicit LineWatch(std::function<void(std::string_view)> seen) : sink_(std::make_shared<Sink>(std::move(seen))) {
    vl::test::log_tap().add_sink(sink_);
  }
  ~LineWatch() { vl::test::log_tap().remove_sink(sink_); }
  LineWatch(const LineWatch&) = delete;
  LineWatch& operator=(const LineWatch&) = delete;

 private:
  struct Sink : spdlog::sinks::base_sink<spdlog::details::null_mutex> {
    explicit Sink(std::function<void(std::string_view)> seen) : seen(std::move(seen)) {}
    void sink_it_(const spdlog::details::log_msg& msg) override { seen({msg.payload.data(), msg.payload.size()}); }
    void flush_() override {}
    std::function<void(std::string_view)> seen;
  };
  std::shared_ptr<Sink> sink_;
};

// A quitting program whose finish was cut off by the quit and whose output the dictation muted.
struct QuittingProgram {
  static constexpr std::string_view kCutOff = "cut off by the quit";
  vl::test::TempDir dir;
  vl::test::FakePlatform parts = vl::test::make_fake_platform_parts(dir.path);
  vl::lib::AppContext app;

  QuittingProgram(std::shared_ptr<RecordingHandle> handle, std::shared_ptr<vl::test::FakeClipboard> clipboard)
      : app{vl::state::AppState::create(parts.platform()), std::move(handle), std::move(clipboard), nullptr} {
    vl::state::DictationRecord record;
    record.polished_text = std::string(kCutOff);
    app.state->inner.lock()->unfinished_record = record;
    app.state->auto_mute->auto_mute();
  }
  bool saved() const {
    return vl::read_file(app.state->history_path).value_or("").find(kCutOff) != std::string::npos;
  }
};

// The log as a pipe whose reader has stopped reading: each line the quitting thread (the one
// `quit_begun` runs on) writes is held until release(), so its first line does not return
// meanwhile. Other threads' lines pass, so none of them can stand in the quit's way.
class HeldQuitLog {
 public:
  explicit HeldQuitLog(vl::lib::AppContext& app) {
    app.quit_begun = [this] { quitter_ = std::this_thread::get_id(); };
  }
  ~HeldQuitLog() { release(); }
  HeldQuitLog(const HeldQuitLog&) = delete;
  HeldQuitLog& operator=(const HeldQuitLog&) = delete;

  // Whether the quit wrote a line, and is held there, within 5 s.
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return !lines_.empty(); });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // The quit's lines so far, in order.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void hold(std::string_view line) {
    if (std::this_thread::get_id() != quitter_.load()) return;
    std::unique_lock lock(mutex_);
    lines_.emplace_back(line);
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }

  std::atomic<std::thread::id> quitter_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool released_ = false;
  LineWatch watch_{[this](std::string_view line) { hold(line); }};  // last: gone before what its lines reach
};

// A logout, `kill` or Ctrl+C ends the program as the tray's quit does, on a thread of its own:
// nothing here runs a context or a thread for it. The quit's deadline is armed before any log
// line at all, and the output is unmuted and the cut-off dictation saved before the quit's
// first, since a log nobody reads holds that line for good.
TEST_F(HandlerFixture, TerminationSignalsQuitAsTheTrayDoes) {
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(number);
    const std::string cause = "signal " + std::to_string(number);
    const std::vector<std::string> own_lines{cause + ": quitting", "quit: output unmuted and files saved after",
                                             "quit: asking the event loop to end after"};
    QuittingProgram program(handle, clipboard);
    ASSERT_TRUE(program.parts.audio->muted());
    std::mutex seen_mutex;
    std::vector<std::string> seen;      // the quit's own lines, in order
    std::size_t lines_since_signal = 0;  // every line since the signal, whoever wrote it
    bool saved_when_quitting = false, unmuted_when_quitting = false;
    LineWatch watch([&](std::string_view line) {
      std::lock_guard lock(seen_mutex);
      ++lines_since_signal;
      for (const auto& own : own_lines) {
        if (line.find(own) == std::string_view::npos) continue;
        seen.push_back(own);
        if (own == own_lines[0]) {
          saved_when_quitting = program.saved();
          unmuted_when_quitting = !program.parts.audio->muted();
        }
      }
    });
    std::optional<std::size_t> lines_when_armed;  // how many lines were written by then
    program.app.quit_begun = [&] {
      std::lock_guard lock(seen_mutex);
      lines_when_armed = lines_since_signal;
    };
    handle->ops.clear();
    auto quit_ran = std::make_shared<std::promise<std::thread::id>>();
    auto ran = quit_ran->get_future();
    vl::lib::watch_termination_signals([&app = program.app, quit_ran](int signal) {
      vl::lib::quit_program(app, "signal " + std::to_string(signal));
      quit_ran->set_value(std::this_thread::get_id());
    });
    {
      std::lock_guard lock(seen_mutex);
      lines_since_signal = 0;
    }
    ASSERT_EQ(::raise(number), 0);
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "no quit 5 s after the signal";
    EXPECT_NE(ran.get(), std::this_thread::get_id());
    EXPECT_EQ(handle->ops, std::vector<std::string>{"exit 0"});
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(lines_when_armed, 0u) << "armed after a log line";
    EXPECT_EQ(seen, own_lines);
    EXPECT_TRUE(saved_when_quitting) << "the cut-off dictation was saved after the quit's first line";
    EXPECT_TRUE(unmuted_when_quitting) << "the output was unmuted after the quit's first line";
  }
}

// The log is standard output: a pipe whose reader has stopped reading holds the quit's first
// line for good, and the deadline then ends the process. By then the output is unmuted and
// the dictation the quit cut off is in history.json, so that end loses nothing.
TEST_F(HandlerFixture, AQuitHeldByItsLogHasUnmutedAndSavedFirst) {
  QuittingProgram program(handle, clipboard);
  HeldQuitLog log(program.app);
  handle->ops.clear();
  std::thread tray([&] { vl::lib::handle_tray_menu_event(program.app, "quit"); });
  EXPECT_TRUE(log.wait_until_held()) << "the quit wrote no log line";
  EXPECT_TRUE(program.saved()) << "the save waits behind the log";
  EXPECT_FALSE(program.parts.audio->muted()) << "the unmute waits behind the log";
  EXPECT_TRUE(handle->ops.empty());
  log.release();
  tray.join();
  EXPECT_EQ(handle->ops, std::vector<std::string>{"exit 0"}) << "the quit goes on once its log is read";
}

// A save that fails again at the quit tells the log why only once the last save is done: the
// log may hold that warning for good, and history.json, with the dictation the quit cut off,
// and lexicon.json, whose change a failed save kept in memory, would be lost behind it. The
// warnings still reach the log once it is read.
TEST_F(HandlerFixture, TheQuitsSavesAllComeBeforeTheWarningsOfThoseThatFail) {
  using vl::state::AppState;
  struct Case {
    const char* name;
    std::function<void(AppState&)> refuse;  // makes config.json's saves fail or be refused
    std::vector<std::string> warnings;       // what the log hears of them after the saves
  };
  const Case cases[] = {
      {"a folder in config.json's place",
       [](AppState& s) {
         std::filesystem::remove(s.config_path);
         std::filesystem::create_directory(s.config_path);
       },
       {"config.json not saved: "}},
      {"config.json's copy cannot be written first",
       [](AppState& s) {
         ASSERT_TRUE(vl::state::save_preferences(s));
         // Too long a name for its temporary: the copy of the broken file fails as on a full disk.
         s.config_save_mutex.owe_backup(s.config_path, s.config_path.parent_path() / (std::string(250, 'c') + ".json"));
       },
       {"config.json: no copy could be kept aside: ", "config.json not saved: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuittingProgram program(handle, clipboard);
    AppState& s = *program.app.state;
    c.refuse(s);
    s.inner.lock()->preferences.trigger_key = vl::TriggerKey::f2;
    ASSERT_FALSE(vl::state::save_preferences(s));
    // lexicon.json owed a save that now succeeds: the last of the quit's saves.
    const auto lexicon = s.lexicon->path();
    std::filesystem::remove(lexicon);
    std::filesystem::create_directory(lexicon);
    (void)vl::lexicon::upsert_lexicon_term(*s.lexicon, "星河计划", {}, vl::lexicon::LexiconCategory::ProjectTech, 5);
    ASSERT_TRUE(s.lexicon->save_mutex().save_owed());
    std::filesystem::remove(lexicon);

    HeldQuitLog log(program.app);
    std::thread tray([&] { vl::lib::handle_tray_menu_event(program.app, "quit"); });
    EXPECT_TRUE(log.wait_until_held()) << "the quit wrote no log line";
    EXPECT_TRUE(program.saved()) << "history.json waits behind a warning";
    EXPECT_NE(vl::read_file(lexicon).value_or("").find("星河计划"), std::string::npos)
        << "lexicon.json waits behind a warning";
    log.release();
    tray.join();
    const auto lines = log.lines();
    for (const auto& warning : c.warnings) {
      EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) { return line.starts_with(warning); }))
          << warning << " never logged";
    }
    EXPECT_TRUE(s.config_save_mutex.save_owed());
  }
}

// A quit right after the trigger: the start, still on its way, reaches its mute only after
// the quit's unmute, before or after the event loop's exit. The output stays on, and nothing
// is left written down for the next start to pay.
TEST_F(HandlerFixture, AStartThatMutesAfterTheQuitBeganLeavesTheOutputOn) {
  struct Case {
    const char* name;
    bool tray_quit;         // the quit began with the tray's quit (a SIGTERM does the same)
    bool mute_before_exit;  // the start's mute comes before the event loop's exit event
  };
  const Case cases[] = {
      {"between the quit and the exit event", true, true},
      {"after the exit event", true, false},
      {"after an exit event of its own", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vl::test::TempDir own;
    vl::test::FakePlatform parts = vl::test::make_fake_platform_parts(own.path);
    vl::lib::AppContext quitting{vl::state::AppState::create(parts.platform()), handle, clipboard, nullptr};
    if (c.tray_quit) vl::lib::handle_tray_menu_event(quitting, "quit");
    if (c.mute_before_exit) quitting.state->auto_mute->auto_mute();
    vl::lib::run_event_handler(*quitting.state, vl::shell::RunEvent::exit);
    quitting.state->auto_mute->auto_mute();
    EXPECT_FALSE(parts.audio->muted());
    EXPECT_TRUE(parts.audio->mute_calls().empty()) << "nothing muted, so nothing to undo";
    EXPECT_FALSE(quitting.state->auto_mute->muted().copy().muted);
    EXPECT_FALSE(std::filesystem::exists(quitting.state->data_dir / vl::state::kMuteDebtName));
  }
}

}  // namespace
