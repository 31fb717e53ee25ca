// The focused-element queries in the desktop session (run inside scripts/with-desktop), made
// by the accessibility reader, a child process (its executable beside this test's): the GTK
// text pad in front is read; stopped as a hung application is, it costs one bounded wait and
// is then left alone until the next dictation; and the test's own GTK main loop, with the
// process's own accessibility bridge on it, never waits for any of it. With the test's own
// window in front nothing is asked at all. A reader that died is replaced once, and the new
// one lives on whatever thread started it. An application claiming an endless tree costs one
// bounded question, after which the reader asks it nothing more. A read without a selection
// says which step found nothing, and whether a later read can find more. GTK 4's text editor,
// started before the reader or after it, is read as the pad is, its caret on the screen. The
// field is found among the objects an application says are focused: below a focused object
// without text, beside it, or in a page another process shows in the window. A field the
// focus leaves while it is being read is not the answer: the field that has the focus is.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/linux/atspi_reader.hpp"
#include "platform/linux/platform_linux.hpp"
#include "system/injector/desktop_apps.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>

namespace vl::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the default main context on this thread (the test's GTK loop) while `body` runs on
// another, and gives the loop's longest gap between two 10 ms ticks.
template <class Body>
std::chrono::milliseconds run_beside_the_loop(Body&& body) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  struct Ticks {
    Clock::time_point last = Clock::now();
    Clock::duration longest{};
  } ticks;
  const guint timer = g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto& t = *static_cast<Ticks*>(data);
        const auto now = Clock::now();
        t.longest = std::max(t.longest, now - t.last);
        t.last = now;
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  std::thread worker([&] {
    body();
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  worker.join();
  g_source_remove(timer);
  g_main_loop_unref(loop);
  return std::chrono::duration_cast<std::chrono::milliseconds>(ticks.longest);
}

template <class F>
std::chrono::milliseconds timed(F&& f) {
  const auto began = Clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
}

// The accessibility readers this process started that are still running (zombies left out:
// a reader that ended counts as gone even before the program has reaped it).
std::set<pid_t> running_readers() {
  // The kernel keeps the first 15 bytes of a process's name.
  const std::string name(kAccessibilityReaderProgram.substr(0, 15));
  std::set<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "stat");
    std::string stat;
    if (!std::getline(file, stat)) continue;
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    const pid_t parent = std::atoi(stat.c_str() + close + 4);
    if (stat.substr(open + 1, close - open - 1) == name && parent == getpid() && state != 'Z') out.insert(std::stoi(pid));
  }
  return out;
}

// The number the fake accessible application keeps of the calls it has answered.
long long calls_answered(const std::filesystem::path& file) {
  std::ifstream in(file);
  long long n = -1;
  in >> n;
  return n;
}

class AccessibilityReads : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
};

TEST_F(AccessibilityReads, AHungApplicationCostsOneBoundedWaitPerDictationAndNeverTheLoop) {
  auto focus = make_x11_focus_queries();
  ASSERT_TRUE(focus);
  vl::test::TextPad pad;
  ASSERT_TRUE(pad.ready());
  ASSERT_TRUE(vl::test::wait_until([&] { return focus->foreground_app_info().window_title == "Vocalith Test Pad"; }, 10s));
  pad.command("set 你好 world");
  pad.command("select 0 2");

  const auto stall = run_beside_the_loop([&] {
    // A live application answers: its selection, the text around it, its caret.
    // (Each look a dictation of its own: the pad may still be busy starting.)
    FocusedSelection read;
    ASSERT_TRUE(vl::test::wait_until(
        [&] {
          focus->new_dictation();
          return (read = focus->read_focused_selection()).takes_text;
        },
        10s));
    EXPECT_EQ(read.selected_text, "你好");
    EXPECT_EQ(read.element_text, "你好 world");
    EXPECT_EQ(focus->read_focused_element_text(), "你好 world");
    EXPECT_TRUE(focus->caret_rect());

    // Hung: the first question ends unanswered after the reader's call time-out, and the
    // fallbacks see "nothing" (no caret, no selection) ...
    ASSERT_EQ(kill(pad.pid(), SIGSTOP), 0);
    std::optional<Rect> caret;
    const auto first = timed([&] { caret = focus->caret_rect(); });
    EXPECT_FALSE(caret);
    EXPECT_LT(first, 1500ms) << "the first question waits at most its bound";
    // ... and the rest of the dictation never waits for it again: what the pill's caret
    // thread, the context read and the delivery's read ask.
    const auto rest = timed([&] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(focus->caret_rect());
        EXPECT_FALSE(focus->focused_element_rect());
      }
      EXPECT_EQ(focus->read_focused_selection(),
                FocusedSelection{.none_found = "process " + std::to_string(pad.pid()) +
                                               " did not answer earlier in this dictation"});
      EXPECT_FALSE(focus->read_focused_element_text());
    });
    EXPECT_LT(rest, 400ms) << "an application that did not answer is not asked again";

    // The next dictation asks again, and once it answers again it is read again.
    focus->new_dictation();
    const auto again = timed([&] { EXPECT_FALSE(focus->caret_rect()); });
    EXPECT_GE(again, kAccessibleCallTimeout * 8 / 10) << "asked again in a new dictation";
    ASSERT_EQ(kill(pad.pid(), SIGCONT), 0);
    focus->new_dictation();
    EXPECT_TRUE(vl::test::wait_until([&] { return focus->caret_rect().has_value(); }, 10s));
    EXPECT_EQ(focus->read_focused_selection().selected_text, "你好");
  });
  kill(pad.pid(), SIGCONT);
  EXPECT_LT(stall, 150ms) << "the GTK loop (and the process's own accessibility bridge) waited for a read";
}

// A read that finds no selection says which step found nothing, and whether a later read
// can find more. While another client holds the keyboard, as the program's own grab of a held
// trigger key does, X has taken the focus from the pad: GTK then shows no active window, and
// the selection it still holds cannot be found until the grab ends.
TEST_F(AccessibilityReads, AReadWithoutASelectionSaysWhichStepFoundNothing) {
  struct Case {
    const char* name;
    const char* select;
    bool keyboard_grabbed;
    const char* none_found;
    bool focus_unnamed;
  };
  const Case cases[] = {
      {"nothing selected", "select 3 3", false, "the focused element has no selection", false},
      {"only white space selected", "select 2 3", false, "the focused element's selection is empty or white space", false},
      {"the keyboard grabbed by another client", "select 0 2", true, "no window of the application is active", true},
  };
  auto focus = make_x11_focus_queries();
  ASSERT_TRUE(focus);
  Display* grabber = XOpenDisplay(nullptr);
  ASSERT_TRUE(grabber);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vl::test::TextPad pad;
    ASSERT_TRUE(pad.ready());
    ASSERT_TRUE(vl::test::wait_until([&] { return focus->foreground_app_info().window_title == "Vocalith Test Pad"; }, 10s));
    pad.command("set 你好 world");
    pad.command(c.select);
    // The pad may still be busy starting: each look a dictation of its own.
    const auto read = [&] {
      focus->new_dictation();
      return focus->read_focused_selection();
    };
    ASSERT_TRUE(vl::test::wait_until([&] { return read().takes_text; }, 10s));
    if (c.keyboard_grabbed) {
      ASSERT_EQ(read().selected_text, "你好");
      ASSERT_EQ(XGrabKeyboard(grabber, DefaultRootWindow(grabber), False, GrabModeAsync, GrabModeAsync, CurrentTime),
                GrabSuccess);
      XSync(grabber, False);
    }
    FocusedSelection last;
    EXPECT_TRUE(vl::test::wait_until([&] { return (last = read()).none_found == c.none_found; }, 5s)) << last.none_found;
    EXPECT_EQ(last.selected_text, "");
    EXPECT_EQ(last.focus_unnamed, c.focus_unnamed);
    if (c.keyboard_grabbed) {
      XUngrabKeyboard(grabber, CurrentTime);
      XSync(grabber, False);
      EXPECT_TRUE(vl::test::wait_until([&] { return read().selected_text == "你好"; }, 5s)) << "the grab has ended";
    }
  }
  XCloseDisplay(grabber);

  // xterm is not on the accessibility bus: no later read can find anything there either.
  ASSERT_FALSE(vl::test::sh("command -v xterm").empty()) << "xterm is not installed";
  vl::test::Child term({"xterm", "-title", "Vocalith Off The Bus"});
  ASSERT_TRUE(vl::test::wait_until([&] { return focus->foreground_app_info().window_title == "Vocalith Off The Bus"; }, 10s));
  focus->new_dictation();
  const auto off_the_bus = focus->read_focused_selection();
  EXPECT_EQ(off_the_bus.none_found, "the application is not on the accessibility bus");
  EXPECT_FALSE(off_the_bus.focus_unnamed);
}

// GTK 4 offers no collection interface and marks nothing inside its windows SHOWING; it
// places nothing on the screen either. Its focused text view is found all the same, in an
// editor the reader met at its start or one that came after it.
TEST_F(AccessibilityReads, AGtk4EditorsTextViewIsRead) {
  struct Case {
    const char* name;
    bool editor_first;
  };
  for (const Case& c : {Case{"the editor started before the reader", true}, Case{"the editor started after it", false}}) {
    SCOPED_TRACE(c.name);
    std::optional<vl::test::TextEditor> editor;
    const auto start_editor = [&] { editor.emplace("vocalith-gtk4.txt", "hello world"); };
    if (c.editor_first) start_editor();
    auto focus = make_x11_focus_queries();
    ASSERT_TRUE(focus);
    if (!c.editor_first) start_editor();
    ASSERT_TRUE(editor->running()) << "gnome-text-editor is not installed";
    ASSERT_TRUE(vl::test::wait_until(
        [&] { return focus->foreground_app_info().window_title.starts_with(editor->name()); }, 20s));
    // The editor may still be busy starting, its file still loading: each look a dictation
    // of its own.
    const auto read = [&] {
      focus->new_dictation();
      return focus->read_focused_selection();
    };
    FocusedSelection last;
    ASSERT_TRUE(vl::test::wait_until([&] { return (last = read()).element_text == "hello world"; }, 10s))
        << last.none_found;
    EXPECT_EQ(focus->read_focused_element_text(), std::optional<std::string>("hello world"));
    vl::test::sh("xdotool key ctrl+a");
    EXPECT_TRUE(vl::test::wait_until([&] { return (last = read()).selected_text == "hello world"; }, 5s))
        << last.none_found;
    EXPECT_EQ(last.element_text, "hello world");

    // The caret at the end of the text, inside the field, inside the editor's window.
    vl::test::sh("xdotool key ctrl+End");
    const auto window = focus->foreground_window_rect();
    const auto element = focus->focused_element_rect();
    ASSERT_TRUE(window && element);
    EXPECT_GE(element->left, window->left);
    EXPECT_GE(element->top, window->top);
    EXPECT_LE(element->right, window->right);
    EXPECT_LE(element->bottom, window->bottom);
    std::optional<Rect> caret;
    EXPECT_TRUE(vl::test::wait_until([&] { return (caret = focus->caret_rect()) && caret->left > element->left + 20; }, 5s));
    ASSERT_TRUE(caret);
    EXPECT_GT(caret->bottom, caret->top);
    EXPECT_LE(caret->right, element->right);
    EXPECT_GE(caret->top, element->top);
    EXPECT_LE(caret->bottom, element->bottom);
  }
}

TEST_F(AccessibilityReads, TheProgramsOwnWindowIsNeverAsked) {
  // A window of this process with a focused text field holding text: AT-SPI would give its
  // caret, its text and its bounds.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "accessibility reader test");
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), "自己的窗口 own window");
  gtk_container_add(GTK_CONTAINER(window), entry);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(entry);

  auto focus = make_x11_focus_queries();
  ASSERT_TRUE(focus);
  run_beside_the_loop([&] {
    const auto deadline = Clock::now() + 10s;
    while (focus->foreground_app_info().window_title != "accessibility reader test" && Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(focus->foreground_app_info().window_title, "accessibility reader test");
    for (int i = 0; i < 20; ++i) {  // what the pill's caret thread asks every 140 ms
      EXPECT_FALSE(focus->caret_rect());
      EXPECT_FALSE(focus->focused_element_rect());
    }
    EXPECT_EQ(focus->read_focused_selection(), FocusedSelection{.none_found = "the program's own window is in front"});
    EXPECT_FALSE(focus->read_focused_element_text());
  });
  gtk_widget_destroy(window);
}

// A dictation's first question makes the reader look afresh at an application it had stopped
// looking at: it counts as asked only once the reader has taken it. Here the reader is too
// slow for the first question, which the program stops waiting for.
TEST_F(AccessibilityReads, TheDictationsFirstQuestionIsTheFirstTheReaderTakes) {
  vl::test::TextPad pad;
  ASSERT_TRUE(pad.ready());
  const auto log = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "/tmp") /
                   ("reader-questions-" + std::to_string(getpid()));
  std::filesystem::remove(log);
  // A stand-in reader that notes each question and answers it with a caret, the first late.
  auto focus = make_x11_focus_queries(
      {"/bin/sh",
       {"-c", "n=0; while IFS= read -r line; do n=$((n+1)); printf '%s\\n' \"$line\" >> '" + log.string() +
                  "'; [ $n = 1 ] && sleep 2.5; printf '%s\\n' \"$line\" | sed 's/\"ask\".*/\"answered\":true,\"rect\":[1,2,3,4]}/'; done"}});
  ASSERT_TRUE(focus);
  ASSERT_TRUE(vl::test::wait_until([&] { return focus->foreground_app_info().window_title == "Vocalith Test Pad"; }, 10s));
  focus->new_dictation();
  EXPECT_FALSE(focus->caret_rect()) << "the first question's answer came in time";
  EXPECT_TRUE(focus->caret_rect());
  EXPECT_TRUE(focus->caret_rect());
  std::ifstream in(log);
  std::vector<bool> first;
  for (std::string line; std::getline(in, line);) first.push_back(line.find("\"first\":true") != std::string::npos);
  EXPECT_EQ(first, (std::vector<bool>{true, true, false}))
      << "the question the reader took first was not marked the dictation's first";
  std::filesystem::remove(log);
}

TEST_F(AccessibilityReads, AReaderThatDiedIsReplacedOnceAndOutlivesTheThreadThatStartedIt) {
  vl::test::TextPad pad;
  ASSERT_TRUE(pad.ready());
  AccessibilityReader reader(accessibility_reader_beside_program(), 1500ms);
  // Each question on a thread of its own that ends with it, as the pill's and a dictation's
  // start threads do.
  auto ask_on_a_thread = [&](AccessibleAsk what) {
    AccessibleAnswer answer;
    std::thread([&] { answer = reader.ask(what, pad.pid()); }).join();
    return answer;
  };
  ASSERT_TRUE(vl::test::wait_until([&] { return ask_on_a_thread(AccessibleAsk::selection).selection.takes_text; }, 10s));
  const auto first = running_readers();
  ASSERT_EQ(first.size(), 1u);

  ASSERT_EQ(kill(*first.begin(), SIGKILL), 0);
  // The next dictation starts another (once the pause between starts has passed) ...
  ASSERT_TRUE(vl::test::wait_until([&] { return ask_on_a_thread(AccessibleAsk::caret_rect).answered; }, 10s));
  std::this_thread::sleep_for(200ms);  // time for a reader bound to its starting thread to die with it
  const auto second = running_readers();
  ASSERT_EQ(second.size(), 1u) << "the new reader ended with the thread that started it";
  EXPECT_NE(second, first);
  // ... and every later one, from threads long gone, is answered by that same reader.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const auto answer = ask_on_a_thread(i % 2 ? AccessibleAsk::selection : AccessibleAsk::element_text);
    EXPECT_TRUE(answer.answered);
    EXPECT_EQ(running_readers(), second);
  }
}

TEST_F(AccessibilityReads, TheReaderEndsWithTheProgramEvenInsideACall) {
  vl::test::TextPad pad;
  ASSERT_TRUE(pad.ready());
  // The reader as the program starts it, with a call time-out far longer than the test waits;
  // the test is its program.
  const auto command = accessibility_reader_beside_program(30s);
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  std::vector<std::string> args{command.program.string()};
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t reader = -1;
  ASSERT_EQ(posix_spawn(&reader, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  FILE* from = fdopen(dup(ends[0]), "r");
  auto ask = [&](std::uint64_t id) {
    const auto line = accessible_question_line({.id = id, .what = AccessibleAsk::selection, .pid = pad.pid(), .until = Clock::now() + 60s});
    return write(ends[0], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  };
  // It answers while the pad does ...
  ASSERT_TRUE(ask(1));
  char answer[4096];
  ASSERT_TRUE(fgets(answer, sizeof answer, from));
  EXPECT_TRUE(parse_accessible_answer(answer));
  // ... and is inside a call to the pad, hung, when the program ends (its end of the socket
  // closes, as it does when the program is killed).
  ASSERT_EQ(kill(pad.pid(), SIGSTOP), 0);
  ASSERT_TRUE(ask(2));
  std::this_thread::sleep_for(500ms);
  close(ends[0]);
  fclose(from);
  const bool ended = vl::test::wait_until([&] { return waitpid(reader, nullptr, WNOHANG) == reader; }, 3s);
  EXPECT_TRUE(ended) << "the reader waits for the hung application after the program has gone";
  kill(pad.pid(), SIGCONT);
  if (!ended) {
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);
  }
}

TEST_F(AccessibilityReads, AnEndlessAccessibleTreeCostsOneBoundedQuestion) {
  vl::test::TextPad pad;
  ASSERT_TRUE(pad.ready());
  const auto calls_file = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "/tmp") /
                          ("fake-accessible-calls-" + std::to_string(getpid()));
  struct Case {
    const char* name;
    std::vector<std::string> tree;  // windows, children per object, levels, windows active
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      {"claims 2^31-1 windows", {"2147483647", "0", "0", "0"}, 1500ms},
      {"400 x 400 objects under its window", {"1", "400", "2", "1"}, 1500ms},
      {"a chain 100,000 objects deep", {"1", "1", "100000", "1"}, 1500ms},
      {"400 x 400 objects, the program waits less than the walk takes", {"1", "400", "2", "1"}, 150ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{VOCALITH_FAKE_ACCESSIBLE_APP};
    argv.insert(argv.end(), c.tree.begin(), c.tree.end());
    argv.push_back(calls_file.string());
    vl::test::Child app(argv);
    ASSERT_EQ(app.line(), "ready");
    AccessibilityReader reader(accessibility_reader_beside_program(), c.wait);
    // A reader that answers (the pad), before and after: the same one throughout.
    ASSERT_TRUE(vl::test::wait_until([&] { return reader.ask(AccessibleAsk::selection, pad.pid()).selection.takes_text; }, 10s));
    const auto readers = running_readers();
    ASSERT_EQ(readers.size(), 1u);

    for (auto what : {AccessibleAsk::selection, AccessibleAsk::caret_rect, AccessibleAsk::element_text}) {
      const auto before = calls_answered(calls_file);
      const auto began = Clock::now();
      const auto answer = reader.ask(what, app.pid());
      const auto took = Clock::now() - began;
      // Too large to search: not answered, so a dictation leaves the application alone.
      EXPECT_FALSE(answer.answered);
      if (c.wait > 1s) {
        EXPECT_LT(took, c.wait) << "the reader ended the question itself";
      }
      // Once the question has ended (or the program stopped waiting), nothing more is asked.
      std::this_thread::sleep_for(400ms);
      const auto settled = calls_answered(calls_file);
      std::this_thread::sleep_for(800ms);
      EXPECT_EQ(calls_answered(calls_file), settled) << "the reader still walks the tree";
      EXPECT_LT(settled - before, 20'000) << "calls in one question";
    }
    EXPECT_TRUE(reader.ask(AccessibleAsk::selection, pad.pid()).selection.takes_text);
    EXPECT_EQ(running_readers(), readers) << "the reader had to be replaced";
  }
  std::filesystem::remove(calls_file);
}

// A focused object without text of its own is looked below for the field that has the
// keyboard focus (Qt focuses a composite widget with its part); where nothing below it is
// focused, within a bound, the object itself is the answer.
TEST_F(AccessibilityReads, AFocusedContainerOfAVastTreeIsAnsweredItselfAfterABoundedLook) {
  const auto calls_file = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "/tmp") /
                          ("fake-accessible-calls-" + std::to_string(getpid()));
  vl::test::Child app({VOCALITH_FAKE_ACCESSIBLE_APP, "1", "400", "3", "2", calls_file.string()});
  ASSERT_EQ(app.line(), "ready");
  AccessibilityReader reader(accessibility_reader_beside_program(), 1500ms);
  for (auto what : {AccessibleAsk::selection, AccessibleAsk::element_text}) {
    const auto before = calls_answered(calls_file);
    const auto answer = reader.ask(what, app.pid());
    EXPECT_TRUE(answer.answered);
    if (what == AccessibleAsk::selection) {
      EXPECT_FALSE(answer.selection.takes_text);
      EXPECT_EQ(answer.selection.none_found, "the focused element has no text");
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(calls_answered(calls_file) - before, 2'000) << "calls in one question";
  }
  std::filesystem::remove(calls_file);
}

// The field among the objects an application says are focused: below a focused object
// without text, its focused part only when it is a field (GTK 3 focuses a list's cursor cell
// beside the list); beside it, the line a spreadsheet's cell is edited in, also when the
// editing begins after a first read; a page another process puts behind a socket in the
// window. A look below that a busy moment of the application cut short is looked again at the
// next read (Qt's focus proxy stays focused as long as its window is active), but an
// application that stays busy is not walked at every read.
TEST_F(AccessibilityReads, TheFieldIsFoundAmongTheFocusedObjectsBelowBesideAndInAnotherProcess) {
  const auto calls_file = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "/tmp") /
                          ("fake-accessible-calls-" + std::to_string(getpid()));
  struct Case {
    const char* name;
    std::vector<std::string> app;  // windows, children per object, levels, mode[, busy for ms]
    bool first_read_finds;         // the first read reaches the field
    bool focus_moves;              // the application's focus moves after the first read (SIGUSR1)
    std::string selected, text;    // what every later read gives
    long long later_calls = 0;     // at most this many calls in each of the last reads (0: not counted)
  };
  const Case cases[] = {
      {"a focus proxy and its field", {"1", "3", "3", "field"}, true, false, "FIELD", "FIELD TEXT"},
      {"a focus proxy and its field, busy at the first read", {"1", "3", "3", "field", "800"}, false, false, "FIELD",
       "FIELD TEXT"},
      {"a focus proxy and its field, busy throughout", {"1", "3", "3", "field", "600000"}, false, false, "", "", 20},
      {"a list and its cursor cell", {"1", "3", "2", "list"}, false, false, "", ""},
      {"a sheet and the line its cell is edited in, beside it", {"1", "3", "3", "beside"}, true, false, "EDIT",
       "EDIT LINE"},
      {"a sheet whose cell is edited after the first read", {"1", "3", "3", "beside-later"}, false, true, "EDIT",
       "EDIT LINE"},
      {"a page of another process behind a socket in the window", {"1", "3", "3", "plug"}, true, false, "PAGE",
       "PAGE TEXT"},
      {"a focused document without text whose editable blocks hold a selection over two of them",
       {"1", "3", "2", "blocks"}, true, false, "HELLO\nWORLD", "HELLO\nWORLD\nAFTER"},
      {"a focused field with a focused field inside it", {"1", "3", "4", "inner"}, true, false, "COMMENT",
       "COMMENT TEXT"},
      {"a list's cursor cell with text named first, the field beside it", {"1", "3", "3", "cell-beside"}, true, false,
       "EDIT", "EDIT LINE"},
      {"a list's cursor cell with text named first, a field beside it after the first read",
       {"1", "3", "3", "cell-beside-later"}, false, true, "EDIT", "EDIT LINE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{VOCALITH_FAKE_ACCESSIBLE_APP};
    argv.insert(argv.end(), c.app.begin(), c.app.begin() + 4);
    argv.push_back(calls_file.string());
    if (c.app.size() > 4) argv.push_back(c.app[4]);
    vl::test::Child app(argv);
    ASSERT_EQ(app.line(), "ready");
    AccessibilityReader reader(accessibility_reader_beside_program(), 1500ms);

    const auto first = reader.ask(AccessibleAsk::selection, app.pid());
    ASSERT_TRUE(first.answered);
    EXPECT_EQ(first.selection.selected_text, c.first_read_finds ? c.selected : "");
    if (!c.first_read_finds) EXPECT_EQ(first.selection.none_found, "the focused element has no text");
    if (c.focus_moves) ASSERT_EQ(kill(app.pid(), SIGUSR1), 0);
    if (c.app.size() > 4 && std::stoi(c.app[4]) < 10'000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(c.app[4])));
    }

    for (int read = 2; read <= 4; ++read) {
      SCOPED_TRACE("read " + std::to_string(read));
      std::this_thread::sleep_for(100ms);  // the application's count of calls is written every 50 ms
      const auto before = calls_answered(calls_file);
      const auto later = reader.ask(AccessibleAsk::selection, app.pid());
      ASSERT_TRUE(later.answered);
      EXPECT_EQ(later.selection.selected_text, c.selected);
      EXPECT_EQ(later.selection.element_text, c.text);
      if (c.selected.empty()) EXPECT_EQ(later.selection.none_found, "the focused element has no text");
      const auto whole = reader.ask(AccessibleAsk::element_text, app.pid());
      ASSERT_TRUE(whole.answered);
      EXPECT_EQ(whole.text.value_or(""), c.text);
      if (c.later_calls > 0 && read > 2) {
        std::this_thread::sleep_for(200ms);
        EXPECT_LE(calls_answered(calls_file) - before, c.later_calls) << "calls in a later read and text read";
      }
    }
  }
  std::filesystem::remove(calls_file);
}

// A search that found nothing focused is not made again for the pill's samples of the caret,
// several a second, for a second; a read of the text searches again at once.
TEST_F(AccessibilityReads, ASearchThatFoundNothingStandsForThePillsSamplesForASecond) {
  const auto calls_file = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "/tmp") /
                          ("fake-accessible-calls-" + std::to_string(getpid()));
  vl::test::Child app({VOCALITH_FAKE_ACCESSIBLE_APP, "1", "3", "3", "1", calls_file.string()});
  ASSERT_EQ(app.line(), "ready");
  AccessibilityReader reader(accessibility_reader_beside_program(), 1500ms);
  const auto calls_for = [&](auto&& ask) {
    std::this_thread::sleep_for(100ms);  // the application's count of calls is written every 50 ms
    const auto before = calls_answered(calls_file);
    ask();
    std::this_thread::sleep_for(100ms);
    return calls_answered(calls_file) - before;
  };
  const auto searched = calls_for([&] {
    EXPECT_EQ(reader.ask(AccessibleAsk::selection, app.pid()).selection.none_found,
              "nothing in the active window has the focus");
  });
  EXPECT_GT(searched, 0);
  const auto began = Clock::now();
  const auto samples = calls_for([&] {
    for (int i = 0; i < 5; ++i) {
      const auto answer = reader.ask(AccessibleAsk::caret_rect, app.pid());
      EXPECT_TRUE(answer.answered);
      EXPECT_FALSE(answer.rect);
    }
  });
  ASSERT_LT(Clock::now() - began, 900ms) << "too slow to tell";
  EXPECT_EQ(samples, 0) << "the pill's samples searched again";
  EXPECT_GT(calls_for([&] { reader.ask(AccessibleAsk::selection, app.pid()); }), 0) << "a read of the text";
  std::this_thread::sleep_for(1100ms);
  EXPECT_GT(calls_for([&] { reader.ask(AccessibleAsk::caret_rect, app.pid()); }), 0) << "a sample a second later";
  std::filesystem::remove(calls_file);
}

// Within a dictation an application that stays busy is looked at again only until two looks
// in a row have run out of time; the next dictation's first question looks again, and finds the
// line a cell is edited in that took the focus meanwhile.
TEST_F(AccessibilityReads, ABusyApplicationIsLookedAtAgainFromTheNextDictationOn) {
  const auto calls_file = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "/tmp") /
                          ("fake-accessible-calls-" + std::to_string(getpid()));
  constexpr auto kBusy = 2500ms;
  vl::test::Child app({VOCALITH_FAKE_ACCESSIBLE_APP, "1", "3", "3", "beside-later", calls_file.string(),
                       std::to_string(kBusy.count())});
  ASSERT_EQ(app.line(), "ready");
  AccessibilityReader reader(accessibility_reader_beside_program(), 1500ms);
  const auto began = Clock::now();
  for (int read = 1; read <= 2; ++read) {
    const auto answer = reader.ask(AccessibleAsk::selection, app.pid(), read == 1);
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.selection.none_found, "the focused element has no text") << "read " << read;
  }
  ASSERT_LT(Clock::now() - began, kBusy) << "the application was no longer busy for the second look";
  ASSERT_EQ(kill(app.pid(), SIGUSR1), 0);
  std::this_thread::sleep_until(began + kBusy + 200ms);

  const auto same_dictation = reader.ask(AccessibleAsk::selection, app.pid());
  ASSERT_TRUE(same_dictation.answered);
  EXPECT_EQ(same_dictation.selection.none_found, "the focused element has no text");
  const auto next_dictation = reader.ask(AccessibleAsk::selection, app.pid(), true);
  ASSERT_TRUE(next_dictation.answered);
  EXPECT_EQ(next_dictation.selection.selected_text, "EDIT");
  std::filesystem::remove(calls_file);
}

// The user tabs on to the next field while a question about the field is being answered (its
// text is read, then the focus moves): the answer, and every later one, is the next field's.
// The field left would put the pill beside a field the user is no longer in.
TEST_F(AccessibilityReads, AFieldTheFocusLeavesWhileItIsReadIsNotTheAnswer) {
  const auto calls_file = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "/tmp") /
                          ("fake-accessible-calls-" + std::to_string(getpid()));
  vl::test::Child app({VOCALITH_FAKE_ACCESSIBLE_APP, "1", "3", "1", "moving", calls_file.string()});
  ASSERT_EQ(app.line(), "ready");
  AccessibilityReader reader(accessibility_reader_beside_program(), 1500ms);
  // The first read finds the field and keeps it; the focus moves during the second, which
  // finds the kept field still focused when it begins.
  for (const char* expected : {"LEFT FIELD", "NEXT FIELD", "NEXT FIELD"}) {
    const auto answer = reader.ask(AccessibleAsk::element_text, app.pid());
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.text.value_or(""), expected);
  }
  std::filesystem::remove(calls_file);
}

}  // namespace
}  // namespace vl::platform
