#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/state/test_util.hpp"
#include "lib/accessibility_switch.hpp"
#include "support/fake_accessibility_status.hpp"
#include "support/log_lines.hpp"

namespace {

namespace fs = std::filesystem;
using vl::test::FakeAccessibilityStatus;
using vl::test::LogLines;

// On while the program runs; off again at the quit only when the program switched it on,
// or when an earlier run that switched it on ended before switching it back off (its note).
TEST(AccessibilitySwitch, OnAtTheStartAndBackOffOnlyWhenTheProgramTurnedItOn) {
  enum class Session { off, on, no_bus, refuses, absent };  // absent: the program has no status
  enum class Note { none, left, fifo };                      // what the data folder holds at the start
  enum class End { quit, quit_first, crash };  // quit_first: before the start's switch ran
  struct Case {
    const char* name;
    Session session;
    Note note;
    End end;
    const char* said;  // in what the start logged; "": it said nothing of the status
    bool on_while_running;
    bool noted_while_running;
    std::vector<bool> switches;  // what the program set, in order
    bool on_after;
    bool noted_after;
  };
  const Case cases[] = {
      {"off: on, then back off", Session::off, Note::none, End::quit, "switched on", true, true, {true, false},
       false, false},
      {"already on (a screen reader): left alone", Session::on, Note::none, End::quit, "already on", true, false, {},
       true, false},
      {"no accessibility bus: nothing changes", Session::no_bus, Note::none, End::quit, "left as it is", false, false,
       {}, false, false},
      {"the switch fails: nothing owed at the quit", Session::refuses, Note::none, End::quit, "could not switch it on",
       false, false, {}, false, false},
      {"a quit before the start's switch: never switched", Session::off, Note::none, End::quit_first, "", false, false,
       {}, false, false},
      {"no status at all: nothing switched or noted", Session::absent, Note::none, End::quit, "", false, false, {},
       false, false},
      {"ended without its put-back (a kill, a crash): on, the note stays", Session::off, Note::none, End::crash,
       "switched on", true, true, {true}, true, true},
      {"an earlier run's note, still on: taken over, off at the quit", Session::on, Note::left, End::quit,
       "left on by an earlier run", true, true, {false}, false, false},
      {"an earlier run's note, off now: switched on for this run", Session::off, Note::left, End::quit, "switched on",
       true, true, {true, false}, false, false},
      {"an earlier run's note, taken over by a run that ended too: the note stays", Session::on, Note::left,
       End::crash, "left on by an earlier run", true, true, {}, true, true},
      {"an earlier run's note, the switch fails: crossed out", Session::refuses, Note::left, End::quit,
       "could not switch it on", false, false, {}, false, false},
      {"an earlier run's note, no accessibility bus: kept for a later start", Session::no_bus, Note::left, End::quit,
       "left as it is", false, true, {}, false, true},
      {"an earlier run's note, a quit before the start's switch: kept", Session::on, Note::left, End::quit_first, "",
       true, true, {}, true, true},
      {"a FIFO at the note's place: no note of ours, left on", Session::on, Note::fifo, End::quit, "already on", true,
       false, {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vl::test::TempDir dir;
    const fs::path note = dir.path / "accessibility-on.txt";
    if (c.note == Note::left) std::ofstream(note) << "on\n";
    if (c.note == Note::fifo) {
      ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0);
    }
    auto status = std::make_shared<FakeAccessibilityStatus>(c.session == Session::on);
    status->set_no_bus(c.session == Session::no_bus);
    status->set_refuse_sets(c.session == Session::refuses);
    {
      LogLines log;
      vl::lib::AccessibilitySwitch program(c.session == Session::absent ? nullptr : status, note);
      if (c.end == End::quit_first) program.put_back();
      program.switch_on();
      const std::string said = log.all();
      if (*c.said) {
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
      } else {
        EXPECT_EQ(said.find("accessibility status"), std::string::npos) << said;
      }
      EXPECT_EQ(status->on(), c.on_while_running);
      EXPECT_EQ(fs::is_regular_file(note), c.noted_while_running);
      if (c.end != End::crash) {
        program.put_back();
        program.put_back();  // the quit and the end of the event loop both put it back
      }
    }
    EXPECT_EQ(status->switches(), c.switches);
    EXPECT_EQ(status->on(), c.on_after);
    EXPECT_EQ(fs::is_regular_file(note), c.noted_after);
  }
}

// The note a run writes is one the next start takes over, after a run ended without its quit.
TEST(AccessibilitySwitch, ARunEndedBeforeItsPutBackLeavesItToTheNext) {
  vl::test::TempDir dir;
  const fs::path note = dir.path / "accessibility-on.txt";
  auto status = std::make_shared<FakeAccessibilityStatus>(false);
  {
    vl::lib::AccessibilitySwitch killed(status, note);
    killed.switch_on();
  }
  vl::lib::AccessibilitySwitch next(status, note);
  next.switch_on();
  next.put_back();
  EXPECT_EQ(status->switches(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(fs::exists(note));
}

}  // namespace
