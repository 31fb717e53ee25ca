// The program's side of the accessibility reader against stand-in readers (small shell
// scripts speaking its line protocol): answers are matched to their questions, a reader that
// is slow, silent or gone costs the caller at most the bound, and one reader serves every
// thread that asks. The line protocol takes nothing it does not know.
#include "platform/linux/atspi_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <signal.h>
#include <thread>

namespace vl::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A reader that answers each question with a caret rectangle, after `delay` (a shell
// command run before each answer, given the question's number from 1).
AccessibilityReaderCommand stand_in(const std::string& delay) {
  return {"/bin/sh",
          {"-c", "n=0; while IFS= read -r line; do n=$((n+1)); " + delay +
                     "; printf '%s\\n' \"$line\" | sed 's/\"ask\".*/\"answered\":true,\"rect\":[1,2,3,4]}/'; done"}};
}

TEST(AccessibilityReader, AnswersGoToTheirQuestionsAndEveryWaitIsBounded) {
  {
    AccessibilityReader reader(stand_in("true"), 2s);
    for (int i = 0; i < 3; ++i) {
      const auto a = reader.ask(AccessibleAsk::caret_rect, 42);
      EXPECT_TRUE(a.answered);
      EXPECT_EQ(a.rect, (Rect{1, 2, 3, 4}));
    }
  }
  {
    // The first answer comes late: its question has counted as unanswered, and the next
    // question gets its own answer, not the late one.
    AccessibilityReader reader(stand_in("[ $n = 1 ] && sleep 1.3"), 1s);
    const auto began = Clock::now();
    EXPECT_FALSE(reader.ask(AccessibleAsk::caret_rect, 42).reader_answered);
    EXPECT_LT(Clock::now() - began, 1300ms);
    const auto second = reader.ask(AccessibleAsk::element_rect, 42);
    EXPECT_TRUE(second.answered);
    EXPECT_EQ(second.rect, (Rect{1, 2, 3, 4}));
  }
  struct Silent {
    const char* name;
    AccessibilityReaderCommand command;
  };
  for (const Silent& c : {Silent{"never answers", {"/bin/sleep", {"30"}}}, Silent{"ends at once", {"/bin/true", {}}},
                          Silent{"cannot start", {"/nonexistent/reader", {}}}}) {
    SCOPED_TRACE(c.name);
    AccessibilityReader reader(c.command, 300ms);
    for (int i = 0; i < 2; ++i) {
      const auto began = Clock::now();
      const auto a = reader.ask(AccessibleAsk::selection, 42);
      EXPECT_FALSE(a.answered);
      EXPECT_FALSE(a.reader_answered) << "the reader's own silence is not the application's";
      EXPECT_LT(Clock::now() - began, 600ms);
    }
  }
}

TEST(AccessibilityReader, OneReaderServesEveryThreadAndOneThatEndedIsReplacedOnce) {
  // A stand-in that answers with its own process id.
  AccessibilityReader reader(
      {"/bin/sh",
       {"-c", R"(while IFS= read -r line; do printf '%s\n' "$line" | sed "s/\"ask\".*/\"answered\":true,\"rect\":[$$,0,1,1]}/"; done)"}},
      2s);
  auto pids_answering = [&](int threads) {
    std::set<int> pids;
    for (int i = 0; i < threads; ++i) {
      std::thread([&] {
        if (auto a = reader.ask(AccessibleAsk::caret_rect, 42); a.answered && a.rect) pids.insert(a.rect->left);
      }).join();
    }
    return pids;
  };
  const auto first = pids_answering(4);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(kill(*first.begin(), SIGKILL), 0);
  std::this_thread::sleep_for(2100ms);  // the pause between two starts
  const auto second = pids_answering(4);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);
}

TEST(AccessibilityReader, QuestionLinesTakeOnlyWhatTheyKnow) {
  using Ms = std::chrono::milliseconds;
  const Clock::time_point until(Ms(123456789));
  struct Case {
    const char* name;
    std::string line;
    bool parsed;
    std::optional<AccessibleAsk> what;
    pid_t pid;
    Clock::time_point until;
    bool first_of_dictation = false;
  };
  const Case cases[] = {
      {"as the program writes it",
       accessible_question_line({.id = 7, .what = AccessibleAsk::caret_rect, .pid = 4321, .until = until}), true,
       AccessibleAsk::caret_rect, 4321, until},
      {"the first of a dictation",
       accessible_question_line(
           {.id = 7, .what = AccessibleAsk::selection, .pid = 4321, .until = until, .first_of_dictation = true}),
       true, AccessibleAsk::selection, 4321, until, true},
      {"an unknown ask", R"({"id":1,"ask":"password","pid":5,"until":100})", true, std::nullopt, 5, Clock::time_point(Ms(100))},
      {"no process", R"({"id":1,"ask":"selection","pid":0,"until":100})", true, std::nullopt, 0, Clock::time_point(Ms(100))},
      {"a process number past pid_t", R"({"id":1,"ask":"selection","pid":99999999999,"until":100})", true, std::nullopt,
       0, Clock::time_point(Ms(100))},
      {"a time before the clock's start", R"({"id":1,"ask":"selection","pid":5,"until":-5})", true,
       AccessibleAsk::selection, 5, Clock::time_point()},
      {"no number", R"({"ask":"selection","pid":5,"until":100})", false, std::nullopt, 0, {}},
      {"not an object", R"([1,"selection",5])", false, std::nullopt, 0, {}},
      {"not JSON", "selection 5", false, std::nullopt, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto q = parse_accessible_question(c.line);
    ASSERT_EQ(q.has_value(), c.parsed);
    if (!q) continue;
    EXPECT_EQ(q->what, c.what);
    EXPECT_EQ(q->pid, c.pid);
    EXPECT_EQ(q->until, c.until);
    EXPECT_EQ(q->first_of_dictation, c.first_of_dictation);
  }
  AccessibleAnswer a{.answered = true,
                     .selection = {"", "前文", true, "没有选中", true},
                     .text = "全文",
                     .rect = Rect{1, 2, 3, 4},
                     .rect_in_window = true};
  const auto back = parse_accessible_answer(accessible_answer_line(9, a));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, 9u);
  EXPECT_EQ(back->second.selection, a.selection);
  EXPECT_EQ(back->second.text, a.text);
  EXPECT_EQ(back->second.rect, a.rect);
  EXPECT_TRUE(back->second.rect_in_window);
  EXPECT_TRUE(back->second.reader_answered);
}

}  // namespace
}  // namespace vl::platform
