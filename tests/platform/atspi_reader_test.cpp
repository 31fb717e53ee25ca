// The program's side of the accessibility reader against stand-in readers (small shell
// scripts speaking its line protocol): answers are matched to their questions, and a reader
// that is slow, silent or gone costs the caller at most the bound.
#include "platform/linux/atspi_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>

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
    EXPECT_FALSE(reader.ask(AccessibleAsk::caret_rect, 42).answered);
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
      EXPECT_FALSE(reader.ask(AccessibleAsk::selection, 42).answered);
      EXPECT_LT(Clock::now() - began, 600ms);
    }
  }
}

}  // namespace
}  // namespace vl::platform
