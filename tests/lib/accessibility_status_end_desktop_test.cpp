// The session's accessibility status when the program that switched it on ends before its
// quit, with the real program and the real bus launcher of the desktop session (run inside
// scripts/with-desktop). The launcher keeps the status in the session's settings, so a run
// killed after its start's switch leaves it on; its note in the data folder tells the next
// start, which finds the status on, that the put-back is still owed, and that start's quit (by
// Ctrl+C's SIGINT, as from the terminal that started it) switches it off and removes the note.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/program_process.hpp"
#include "support/session_accessibility_status.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vl::test::kProgramStartLimit;
using vl::test::ProgramProcess;
using vl::test::session_accessibility_on;
using vl::test::set_session_accessibility;

// Gives the session back the status it had and removes the test's folders, however the test
// ends.
struct Restored {
  fs::path root;
  bool was_on = session_accessibility_on();
  ~Restored() {
    set_session_accessibility(was_on);
    fs::remove_all(root);
  }
};

TEST(AccessibilityStatusEnd, ARunKilledAfterSwitchingItOnLeavesThePutBackToTheNextStart) {
  char pattern[] = "/tmp/vocalith-a11y-end.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const Restored restored{pattern};
  const fs::path note = restored.root / "config" / "Vocalith" / "accessibility-on.txt";
  set_session_accessibility(false);
  ASSERT_FALSE(session_accessibility_on()) << "the session's status stays on";

  {
    ProgramProcess killed(VOCALITH_EXE, restored.root, {"--minimized"});
    ASSERT_TRUE(killed.logged("accessibility status: switched on", kProgramStartLimit)) << killed.log();
    EXPECT_TRUE(fs::is_regular_file(note)) << "noted before the switch";
    ASSERT_TRUE(killed.terminate(5s, SIGKILL));
  }
  EXPECT_TRUE(session_accessibility_on()) << "on after the killed run";
  ASSERT_TRUE(fs::is_regular_file(note)) << "the killed run's note is gone";

  ProgramProcess next(VOCALITH_EXE, restored.root, {"--minimized"});
  ASSERT_TRUE(next.logged("accessibility status: already on, left on by an earlier run", kProgramStartLimit))
      << next.log();
  EXPECT_TRUE(fs::is_regular_file(note)) << "kept while this run owes the put-back";
  ASSERT_TRUE(next.terminate(10s, SIGINT)) << next.log();
  EXPECT_EQ(next.how_it_ended(), "exited with status 0");
  EXPECT_NE(next.log().find("accessibility status: switched back off"), std::string::npos) << next.log();
  EXPECT_FALSE(session_accessibility_on());
  EXPECT_FALSE(fs::exists(note));
}

}  // namespace
