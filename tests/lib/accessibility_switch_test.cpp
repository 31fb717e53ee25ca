#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lib/accessibility_switch.hpp"
#include "support/fake_accessibility_status.hpp"

namespace {

using vl::test::FakeAccessibilityStatus;

// On while the program runs; off again at the quit only when the program switched it on.
TEST(AccessibilitySwitch, OnAtTheStartAndBackOffOnlyWhenTheProgramTurnedItOn) {
  enum class Session { off, on, no_bus, refuses };
  struct Case {
    const char* name;
    Session session;
    bool quit_first;  // the quit comes before the start's switch ran
    bool on_while_running;
    std::vector<bool> switches;  // what the program set, in order
    bool on_after_quit;
  };
  const Case cases[] = {
      {"off: on, then back off", Session::off, false, true, {true, false}, false},
      {"already on (a screen reader): left alone", Session::on, false, true, {}, true},
      {"no accessibility bus: nothing changes", Session::no_bus, false, false, {}, false},
      {"the switch fails: nothing owed at the quit", Session::refuses, false, false, {}, false},
      {"a quit before the start's switch: never switched", Session::off, true, false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = std::make_shared<FakeAccessibilityStatus>(c.session == Session::on);
    status->set_no_bus(c.session == Session::no_bus);
    status->set_refuse_sets(c.session == Session::refuses);
    vl::lib::AccessibilitySwitch program(status);
    if (c.quit_first) program.put_back();
    program.switch_on();
    EXPECT_EQ(status->on(), c.on_while_running);
    program.put_back();
    program.put_back();  // the quit and the end of the event loop both put it back
    EXPECT_EQ(status->switches(), c.switches);
    EXPECT_EQ(status->on(), c.on_after_quit);
  }
}

TEST(AccessibilitySwitch, WithoutAStatusNothingHappens) {
  vl::lib::AccessibilitySwitch program(nullptr);
  program.switch_on();
  program.put_back();
}

}  // namespace
