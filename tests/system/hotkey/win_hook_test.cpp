/*
 * Drives the hotkey logic with simulated key events and checks four things: the verdict for each
 * event, the flags in the shared hook record, the callbacks run, and the keys the hook wants to
 * grab. The trigger tables set the record by hand, send one event and compare; the other tests
 * play whole sequences of presses, releases, waits and changes of settings. Callbacks and delayed
 * starts go through a scheduler with a virtual clock, so they show up only after ran() or
 * advance(). One test uses a real thread and real time, for the wait until the keyboard is free.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/log_lines.hpp"
#include "system/hotkey/hook_fixture.hpp"

namespace vl::hotkey::test {
namespace {

using platform::HookVerdict;
using enum HookVerdict;
using std::chrono::milliseconds;

// The five flags of the hook record that a trigger event may change, in a form that can be
// compared at once. Flags a row does not name are false, so an empty {} means idle.
struct Flags {
  bool held = false, chord = false, active = false, by_hold = false, stopped = false;
  bool operator==(const Flags&) const = default;
};

// GoogleTest prints a failed comparison through this operator; without it the message would show
// only the raw bytes.
std::ostream& operator<<(std::ostream& os, const Flags& f) {
  return os << "{held " << f.held << " chord " << f.chord << " active " << f.active << " by_hold " << f.by_hold
            << " stopped " << f.stopped << "}";
}

// One row of a trigger table: the record before, one event, what must follow.
struct Row {
  const char* name;
  TriggerKey key;
  TriggerBehavior behavior;
  // Written into the record before the event, so a row can start in the middle of a press without
  // playing the keys that lead there.
  Flags before;
  std::vector<std::uint32_t> down;  // modifiers down before the event
  std::uint32_t vk;
  bool press;
  HookVerdict verdict;
  Flags after;
  // How far press_generation must move during the event. In the tables a chord, the end of a
  // single-modifier press, a cancel and the press that schedules a delayed start each move it by
  // one.
  int generation_bump;
  // Names joined by commas in the order they ran, as ran() returns them; "" means that nothing
  // ran.
  const char* callbacks;
  // Whether a start must still be waiting in the scheduler after the event.
  bool delayed_start = false;
  bool locked = false;  // the screen is locked
  bool logged = false;  // the press is logged as left to the locker
};

// Counts the log lines that say a key was left to the locker.
class LockerLog {
 public:
  int lines() const { return log_.count("left to the locker"); }

 private:
  vl::test::LogLines log_;
};

constexpr auto tap = TriggerBehavior::tapToggle;
constexpr auto hold = TriggerBehavior::holdToTalk;

// Runs table rows one after another on the same fixture. check() sets every flag, the modifiers
// and the lock anew, so a row does not depend on the one before it.
class TriggerTable : public HookFixture {
 protected:
  void check(const Row& row) {
    SCOPED_TRACE(row.name);
    configure(row.key, row.behavior);
    std::uint64_t generation = 0;
    {
      // The block gives the record back before the key is sent, because the driver works on this
      // same record.
      auto s = hook_.lock();
      s->trigger_held = row.before.held;
      s->chord_seen = row.before.chord;
      s->dictation_active = row.before.active;
      s->started_by_hold = row.before.by_hold;
      s->stopped_on_press = row.before.stopped;
      s->modifier_down = {};
      for (auto vk : row.down) s->modifier_down[*modifier_index(vk)] = true;
      s->locked_presses_logged.reset();  // no key is held but the row's modifiers
      // The counter is not reset between rows, so only its difference is compared.
      generation = s->press_generation;
    }
    lock_->set_locked(row.locked);
    {
      // Created right before the event and gone right after it, so the count belongs to this one
      // key.
      LockerLog log;
      // The last field marks an injected key; false makes this a key of the user's.
      EXPECT_EQ(keyboard_.send({row.vk, row.press, false}), row.verdict);
      EXPECT_EQ(log.lines(), row.logged ? 1 : 0);
    }
    lock_->set_locked(false);
    Flags after;
    std::uint64_t now_generation = 0;
    {
      // Copied before ran() is called, so these are the flags as the event itself left them. They
      // change with the event, not with the callbacks.
      auto s = hook_.lock();
      after = {s->trigger_held, s->chord_seen, s->dictation_active, s->started_by_hold, s->stopped_on_press};
      now_generation = s->press_generation;
    }
    EXPECT_EQ(after, row.after);
    EXPECT_EQ(now_generation - generation, static_cast<std::uint64_t>(row.generation_bump));
    // Callbacks that are due at once do not count as waiting: the row where an idle tap press
    // wakes expects false here and still gets "wake" below.
    EXPECT_EQ(scheduler_.waiting() > 0, row.delayed_start) << "delayed start scheduled";
    EXPECT_EQ(ran(), row.callbacks);
    // One second is well past the 140 ms wait. A start that was pending runs now, and the second
    // ran() throws its name away so that the next row does not see it.
    scheduler_.advance(milliseconds(1000));  // drop a pending delayed start before the next row
    ran();
  }
};

// A trigger that is itself a modifier must stay usable for ordinary shortcuts. A tap therefore
// starts on release, and only if no other key came in between, and its key events are not
// swallowed.
TEST_F(TriggerTable, SingleModifierRows) {
  // On a left-hand key a hold waits before it starts; on a right-hand key it starts with the
  // press. Any other modifier down, even the other Alt, stops the press from being a trigger.
  // chord_seen outlives the release, so those rows end with chord still set. The Alt guard is
  // expected when a release starts or finishes a dictation or follows an unchorded stopping press,
  // but not for Ctrl or Shift and not when a chord made the tap do nothing.
  const Row rows[] = {
      {"other key while held is a chord", TriggerKey::rightAlt, tap, {.held = true}, {kRAlt}, kKeyC, true, pass_on,
       {.held = true, .chord = true}, 1, ""},
      {"another modifier while held is a chord", TriggerKey::rightAlt, tap, {.held = true}, {kRAlt}, kLCtrl, true,
       pass_on, {.held = true, .chord = true}, 1, ""},
      {"auto-repeat of the held trigger", TriggerKey::rightAlt, tap, {.held = true}, {kRAlt}, kRAlt, true, pass_on,
       {.held = true}, 0, ""},
      {"trigger with left Ctrl down is no trigger", TriggerKey::rightAlt, tap, {}, {kLCtrl}, kRAlt, true, pass_on,
       {}, 0, ""},
      {"trigger with the other Alt down is no trigger", TriggerKey::rightAlt, tap, {}, {kLAlt}, kRAlt, true, pass_on,
       {}, 0, ""},
      {"hold, left-hand preset: wake now, start later", TriggerKey::leftCtrl, hold, {}, {}, kLCtrl, true, pass_on,
       {.held = true}, 1, "wake", true},
      {"hold, right-hand preset: start at once", TriggerKey::rightAlt, hold, {}, {}, kRAlt, true, pass_on,
       {.held = true, .active = true, .by_hold = true}, 0, "wake,start"},
      {"tap press while active finishes", TriggerKey::rightAlt, tap, {.active = true}, {}, kRAlt, true, pass_on,
       {.held = true, .stopped = true}, 0, "finish"},
      {"tap press while idle wakes", TriggerKey::rightCtrl, tap, {}, {}, kRCtrl, true, pass_on, {.held = true}, 0,
       "wake"},
      {"release never seen pressed", TriggerKey::rightAlt, tap, {}, {kRAlt}, kRAlt, false, pass_on, {}, 0, ""},
      {"release after a stopping press: guard", TriggerKey::rightAlt, tap, {.held = true, .stopped = true}, {kRAlt},
       kRAlt, false, alt_menu_guard, {}, 1, ""},
      {"release after a stopping press, not Alt", TriggerKey::rightShift, tap, {.held = true, .stopped = true},
       {kRShift}, kRShift, false, pass_on, {}, 1, ""},
      {"release after a stopping chorded press", TriggerKey::leftAlt, tap,
       {.held = true, .chord = true, .stopped = true}, {kLAlt}, kLAlt, false, pass_on, {.chord = true}, 1, ""},
      {"hold release finishes", TriggerKey::rightAlt, hold, {.held = true, .active = true, .by_hold = true},
       {kRAlt}, kRAlt, false, alt_menu_guard, {}, 1, "finish"},
      {"hold release finishes after a chord too", TriggerKey::rightAlt, hold,
       {.held = true, .chord = true, .active = true, .by_hold = true}, {kRAlt}, kRAlt, false, alt_menu_guard,
       {.chord = true}, 1, "finish"},
      {"hold release before the delayed start", TriggerKey::leftShift, hold, {.held = true}, {kLShift}, kLShift,
       false, pass_on, {}, 1, ""},
      {"tap release after a chord", TriggerKey::rightAlt, tap, {.held = true, .chord = true}, {kRAlt}, kRAlt, false,
       pass_on, {.chord = true}, 1, ""},
      {"tap release while active (started elsewhere)", TriggerKey::rightAlt, tap, {.held = true, .active = true},
       {kRAlt}, kRAlt, false, pass_on, {.active = true}, 1, ""},
      {"tap release starts", TriggerKey::rightAlt, tap, {.held = true}, {kRAlt}, kRAlt, false, alt_menu_guard,
       {.active = true}, 1, "start"},
      {"tap release starts, Ctrl gets no guard", TriggerKey::leftCtrl, tap, {.held = true}, {kLCtrl}, kLCtrl, false,
       pass_on, {.active = true}, 1, "start"},
  };
  for (const auto& row : rows) check(row);
}

// A combination acts on the press and does not wake first. Its key is swallowed on the press, on
// every repeat and on the release, while its modifiers pass through.
TEST_F(TriggerTable, CombinationRows) {
  // The set of modifiers must match exactly, but either side will do: left and right Ctrl both
  // serve Ctrl+Space. The release is matched by the held flag and not by the modifiers, so Space
  // is still swallowed when Ctrl went up first; otherwise the application would get a release
  // without its press. These presses and releases leave press_generation alone, and other keys do
  // not count as chords.
  const Row rows[] = {
      {"Space without Ctrl", TriggerKey::ctrlSpace, tap, {}, {}, kSpace, true, pass_on, {}, 0, ""},
      {"Ctrl+Shift+Space is not ctrlSpace", TriggerKey::ctrlSpace, tap, {}, {kLCtrl, kLShift}, kSpace, true,
       pass_on, {}, 0, ""},
      {"auto-repeat is swallowed", TriggerKey::ctrlSpace, tap, {.held = true, .active = true}, {kRCtrl}, kSpace,
       true, swallow, {.held = true, .active = true}, 0, ""},
      {"hold press starts", TriggerKey::ctrlSpace, hold, {}, {kLCtrl}, kSpace, true, swallow,
       {.held = true, .active = true, .by_hold = true}, 0, "start"},
      {"tap press while active finishes", TriggerKey::altSpace, tap, {.active = true}, {kLAlt}, kSpace, true,
       swallow, {.held = true}, 0, "finish"},
      {"tap press while idle starts", TriggerKey::altSpace, tap, {}, {kRAlt}, kSpace, true, swallow,
       {.held = true, .active = true}, 0, "start"},
      {"F2 alone starts", TriggerKey::f2, tap, {}, {}, 0x71, true, swallow, {.held = true, .active = true}, 0,
       "start"},
      {"Caps Lock with Shift is no trigger", TriggerKey::capsLock, tap, {}, {kLShift}, 0x14, true, pass_on, {}, 0,
       ""},
      {"release never seen pressed", TriggerKey::ctrlSpace, tap, {}, {kLCtrl}, kSpace, false, pass_on, {}, 0, ""},
      {"hold release finishes", TriggerKey::ctrlSpace, hold, {.held = true, .active = true, .by_hold = true},
       {kLCtrl}, kSpace, false, swallow, {}, 0, "finish"},
      {"tap release after Ctrl went up first", TriggerKey::ctrlSpace, tap, {.held = true, .active = true}, {},
       kSpace, false, swallow, {.active = true}, 0, ""},
      {"the combination's modifier passes untouched", TriggerKey::ctrlSpace, tap, {.held = true}, {}, kLCtrl, true,
       pass_on, {.held = true}, 0, ""},
      {"other keys pass without chords", TriggerKey::ctrlSpace, tap, {.held = true}, {kLCtrl}, kKeyC, true, pass_on,
       {.held = true}, 0, ""},
  };
  for (const auto& row : rows) check(row);
}

TEST_F(TriggerTable, CustomCombinationMatchesItsExactMask) {
  const CustomHotkeySpec custom{0x4B, kModWin, "Win + K"};
  configure(TriggerKey::custom, tap, custom);
  hold_modifiers({kLWin});
  EXPECT_EQ(keyboard_.press(0x4B), swallow);
  EXPECT_EQ(keyboard_.release(0x4B), swallow);
  EXPECT_EQ(ran(), "start");
  // Replaces the whole modifier record, so now Win and Ctrl are down together.
  hold_modifiers({kLWin, kLCtrl});
  EXPECT_EQ(keyboard_.press(0x4B), pass_on);
  // The dictation from the first press is still active, so a match would have run "finish" here.
  // The empty result shows that the extra Ctrl prevented the match.
  EXPECT_EQ(ran(), "");
}

// Esc cancels only while a dictation is active and no modifier is down. In every other case it
// goes on to the application.
TEST_F(TriggerTable, EscRows) {
  // A cancel clears the active and by_hold flags. The held flag depends on the trigger: F2 may
  // really still be down, so its press is kept and its release can be swallowed later. A right Alt
  // marked as held while the modifier record says it is up is a leftover, and the cancel drops it.
  const Row rows[] = {
      {"Esc alone during a dictation cancels", TriggerKey::rightAlt, tap, {.active = true, .by_hold = true}, {},
       kEsc, true, swallow, {}, 1, "cancel"},
      {"Esc with a modifier passes", TriggerKey::ctrlSpace, tap, {.active = true}, {kLShift}, kEsc, true, pass_on,
       {.active = true}, 0, ""},
      {"Esc while the trigger is held is a chord", TriggerKey::rightAlt, tap, {.held = true, .active = true},
       {kRAlt}, kEsc, true, pass_on, {.held = true, .chord = true, .active = true}, 1, ""},
      {"Esc with no dictation passes", TriggerKey::rightAlt, tap, {}, {}, kEsc, true, pass_on, {}, 0, ""},
      {"Esc release passes", TriggerKey::rightAlt, tap, {.active = true}, {}, kEsc, false, pass_on,
       {.active = true}, 0, ""},
      {"Esc during a held F2 tap cancels and keeps the press", TriggerKey::f2, tap, {.held = true, .active = true},
       {}, kEsc, true, swallow, {.held = true}, 1, "cancel"},
      {"Esc during a held F2 hold cancels and keeps the press", TriggerKey::f2, hold,
       {.held = true, .active = true, .by_hold = true}, {}, kEsc, true, swallow, {.held = true}, 1, "cancel"},
      {"Esc after a stale right Alt press forgets it", TriggerKey::rightAlt, tap, {.held = true, .active = true}, {},
       kEsc, true, swallow, {}, 1, "cancel"},
  };
  for (const auto& row : rows) check(row);
}

// A locker holds the keyboard and the raw key events still come: the trigger's presses and Esc
// are the user's password, and a release finds no press to end.
TEST_F(TriggerTable, LockedScreenRows) {
  // The last values in each row are delayed_start, locked and logged. A press that would have
  // acted on an open screen is passed on and logged. Keys that would have done nothing anyway,
  // such as a plain Space or Esc with Shift, are passed on without a log line. The flags and the
  // generation stay as they were in all rows.
  const Row rows[] = {
      {"tap press of F2 starts nothing", TriggerKey::f2, tap, {}, {}, 0x71, true, pass_on, {}, 0, "", false, true,
       true},
      {"hold press of F2 starts nothing", TriggerKey::f2, hold, {}, {}, 0x71, true, pass_on, {}, 0, "", false, true,
       true},
      {"tap press of right Alt wakes nothing", TriggerKey::rightAlt, tap, {}, {}, kRAlt, true, pass_on, {}, 0, "",
       false, true, true},
      {"hold press of right Alt starts nothing", TriggerKey::rightAlt, hold, {}, {}, kRAlt, true, pass_on, {}, 0, "",
       false, true, true},
      {"hold press of left Ctrl schedules nothing", TriggerKey::leftCtrl, hold, {}, {}, kLCtrl, true, pass_on, {}, 0,
       "", false, true, true},
      {"tap press during a dictation finishes nothing", TriggerKey::ctrlSpace, tap, {.active = true}, {kLCtrl},
       kSpace, true, pass_on, {.active = true}, 0, "", false, true, true},
      {"Esc during a dictation cancels nothing", TriggerKey::rightAlt, tap, {.active = true}, {}, kEsc, true,
       pass_on, {.active = true}, 0, "", false, true, true},
      {"the release of a locked-out press starts nothing", TriggerKey::rightAlt, tap, {}, {kRAlt}, kRAlt, false,
       pass_on, {}, 0, "", false, true},
      {"Ctrl+Space starts nothing", TriggerKey::ctrlSpace, tap, {}, {kLCtrl}, kSpace, true, pass_on, {}, 0, "",
       false, true, true},
      {"hold Ctrl+Space starts nothing", TriggerKey::ctrlSpace, hold, {}, {kRCtrl}, kSpace, true, pass_on, {}, 0, "",
       false, true, true},
      {"a plain Space into the password box is typing", TriggerKey::ctrlSpace, tap, {}, {}, kSpace, true, pass_on,
       {}, 0, "", false, true},
      {"a plain Space during a dictation is typing", TriggerKey::ctrlSpace, tap, {.active = true}, {}, kSpace, true,
       pass_on, {.active = true}, 0, "", false, true},
      {"Shift+Space is typing", TriggerKey::ctrlSpace, tap, {}, {kLShift}, kSpace, true, pass_on, {}, 0, "", false,
       true},
      {"Esc with Shift during a dictation is typing", TriggerKey::rightAlt, tap, {.active = true}, {kLShift}, kEsc,
       true, pass_on, {.active = true}, 0, "", false, true},
      {"right Alt with Ctrl is typing", TriggerKey::rightAlt, tap, {}, {kLCtrl}, kRAlt, true, pass_on, {}, 0, "",
       false, true},
  };
  for (const auto& row : rows) check(row);
}

// The lock is asked only for the presses that would act, every time: the password typed into
// the locker costs nothing, and the press after the unlock starts at once.
TEST_F(HookFixture, TheLockIsAskedAtEachTriggerPressOnly) {
  struct Case {
    const char* name;
    TriggerKey key;
    std::vector<std::uint32_t> modifiers;  // held through the case
    std::uint32_t vk;
  };
  // One trigger without a modifier and one that needs Ctrl held, because the keys typed in between
  // must not count as the trigger in either case.
  const Case cases[] = {
      {"F2", TriggerKey::f2, {}, 0x71},
      {"Ctrl+Space", TriggerKey::ctrlSpace, {kLCtrl}, kSpace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.key, tap);
    // Pressed before the count is read, so the baseline already includes whatever these presses
    // cost.
    for (auto vk : c.modifiers) keyboard_.press(vk);
    const int asked = lock_->asked();
    lock_->set_locked(true);
    for (auto vk : {kKeyC, kSpace, kEsc}) {
      // With Ctrl held, Space would be the trigger itself. In the F2 case all three keys are sent.
      if (vk == c.vk) continue;
      keyboard_.press(vk);
      keyboard_.release(vk);
    }
    // Esc does not ask either, since no dictation is active that it could cancel.
    EXPECT_EQ(lock_->asked(), asked);
    keyboard_.press(c.vk);
    keyboard_.release(c.vk);
    // One question for the press and none for its release: the refused press was never recorded as
    // held, so there is nothing to end.
    EXPECT_EQ(lock_->asked(), asked + 1);
    EXPECT_EQ(ran(), "");
    lock_->set_locked(false);
    EXPECT_EQ(keyboard_.press(c.vk), swallow);
    keyboard_.release(c.vk);
    EXPECT_EQ(ran(), "start");
    // The second question belongs to the press after the unlock. The answer from the locked time
    // is not reused.
    EXPECT_EQ(lock_->asked(), asked + 2);
    for (auto vk : c.modifiers) keyboard_.release(vk);
    // The successful press left a dictation active. Without this the next case's press would run
    // "finish" instead of "start".
    hook_.lock()->dictation_active = false;
  }
}

// The password typed into the locker is not logged; a refused trigger press is, once, however
// long its key repeats, and again at its next press.
TEST_F(HookFixture, ARefusedPressIsLoggedOnceNotAtItsRepeats) {
  configure(TriggerKey::ctrlSpace, tap);
  lock_->set_locked(true);
  LockerLog log;
  // Ctrl is not down yet, so these are ordinary Spaces and must leave no trace in the log.
  for (int i = 0; i < 3; ++i) {
    keyboard_.press(kSpace);
    keyboard_.release(kSpace);
  }
  EXPECT_EQ(log.lines(), 0) << "plain Spaces";
  keyboard_.press(kLCtrl);
  // Presses with no release between them are how a repeating key looks to the hook; five of them
  // make one log line.
  for (int i = 0; i < 5; ++i) keyboard_.press(kSpace);  // auto-repeat
  EXPECT_EQ(log.lines(), 1);
  // The release ends the refused press, which lets the next one be logged again and brings the
  // count to two.
  keyboard_.release(kSpace);
  keyboard_.press(kSpace);
  keyboard_.release(kSpace);
  keyboard_.release(kLCtrl);
  EXPECT_EQ(log.lines(), 2) << "a second press";
  EXPECT_EQ(ran(), "");
}

// Esc while the trigger combination is still held (hold-to-talk, or a tap's press): the key's
// grab holds the keyboard until it is let go. Its repeated presses and its release end that
// press and start or finish nothing; the next press starts as usual.
TEST_F(HookFixture, EscDuringAHeldCombinationLeavesItsRepeatsAndReleaseDoingNothing) {
  constexpr std::uint32_t kF2 = 0x71;
  // Both behaviors start F2 on its press, so Esc arrives in the same state except for
  // started_by_hold.
  for (const auto behavior : {hold, tap}) {
    SCOPED_TRACE(behavior == hold ? "hold" : "tap");
    configure(TriggerKey::f2, behavior);
    EXPECT_EQ(keyboard_.press(kF2), swallow);
    EXPECT_EQ(ran(), "start");
    EXPECT_EQ(keyboard_.press(kEsc), swallow);
    EXPECT_EQ(ran(), "cancel");
    EXPECT_EQ(keyboard_.release(kEsc), pass_on);
    EXPECT_TRUE(keyboard_held_by_trigger(hook_.copy())) << "F2's grab still holds the keyboard";
    // The press is still recorded as held after the cancel. If the cancel had dropped it, this
    // repeat would look like a new press and start another dictation.
    EXPECT_EQ(keyboard_.press(kF2), swallow) << "a repeat";
    EXPECT_EQ(keyboard_.release(kF2), swallow);
    EXPECT_EQ(ran(), "") << "neither the repeat nor the release starts or finishes";
    // One snapshot, so both checks below look at the same moment.
    const auto after = hook_.copy();
    EXPECT_FALSE(after.dictation_active);
    EXPECT_FALSE(keyboard_held_by_trigger(after));
    // Esc is grabbed only while a dictation is active, so the cancel must also have given up that
    // grab.
    EXPECT_FALSE(keyboard_.grabs().escape);

    EXPECT_EQ(keyboard_.press(kF2), swallow);
    EXPECT_EQ(ran(), "start") << "the next press starts";
    keyboard_.release(kF2);
    // A hold has finished at the release above, but a tap is still dictating. Clearing the flag by
    // hand and emptying the callbacks lets the second behavior begin idle.
    hook_.lock()->dictation_active = false;  // that dictation's end
    ran();
  }
}

// Nothing is configured here: the record's defaults are right Alt with tap. The test follows one
// full cycle, in which the release of the first tap starts the dictation and the press of the
// second finishes it.
TEST_F(HookFixture, TapCycleOfRightAltWithGuards) {
  EXPECT_EQ(keyboard_.press(kRAlt), pass_on);
  EXPECT_EQ(ran(), "wake");
  EXPECT_EQ(keyboard_.release(kRAlt), alt_menu_guard);
  EXPECT_EQ(ran(), "start");
  EXPECT_TRUE(keyboard_.grabs().escape) << "Esc is kept from the applications while dictating";
  EXPECT_EQ(keyboard_.press(kRAlt), pass_on);
  EXPECT_EQ(ran(), "finish");
  EXPECT_FALSE(keyboard_.grabs().escape);
  EXPECT_EQ(keyboard_.release(kRAlt), alt_menu_guard);
  EXPECT_EQ(ran(), "") << "the stopping press's release starts nothing";
  // One guard for the release that started the dictation and one for the release after the
  // stopping press.
  EXPECT_EQ(keyboard_.guards_sent, 2);
}

// The Esc that cancels a dictation holds the keyboard through its grab until it is let go,
// so nothing may be typed or erased before. Once the stopping tap has begun the finish, Esc
// is no longer kept: it reaches the application, cancels nothing and holds nothing.
TEST_F(HookFixture, EscCancelsOnlyBeforeTheFinishAndHoldsTheKeyboardUntilReleased) {
  // A full tap from idle to an active dictation. The check inside also proves that the previous
  // step left nothing behind that would block a new start.
  auto start = [&] {
    keyboard_.press(kRAlt);
    keyboard_.release(kRAlt);
    EXPECT_EQ(ran(), "wake,start");
  };
  start();
  EXPECT_EQ(keyboard_.press(kEsc), swallow);
  EXPECT_EQ(ran(), "cancel");
  EXPECT_TRUE(keyboard_held_by_trigger(hook_.copy())) << "the cancelling Esc is down";
  // With a limit of zero this is only a question: it reports the present state instead of waiting
  // for the release.
  EXPECT_FALSE(wait_until_keyboard_free(hook_, milliseconds(0)));
  EXPECT_EQ(keyboard_.release(kEsc), pass_on);
  EXPECT_FALSE(keyboard_held_by_trigger(hook_.copy()));
  EXPECT_TRUE(wait_until_keyboard_free(hook_, milliseconds(0)));

  // A second dictation, this time ended by the trigger and not by Esc.
  start();
  EXPECT_EQ(keyboard_.press(kRAlt), pass_on);
  EXPECT_EQ(ran(), "finish");
  keyboard_.release(kRAlt);
  EXPECT_FALSE(keyboard_.grabs().escape) << "Esc is the application's while the finish runs";
  // The dictation is no longer active once the finish has begun, so this Esc has nothing to cancel
  // and is treated as any other key.
  EXPECT_EQ(keyboard_.press(kEsc), pass_on);
  EXPECT_EQ(ran(), "") << "the finish is not cancelled";
  EXPECT_FALSE(keyboard_held_by_trigger(hook_.copy())) << "an Esc passed on holds nothing";
  keyboard_.release(kEsc);
}

// A release the hook never saw (of a held F2, of the Esc that cancelled) must not keep a
// waiter for the keyboard to its limit: the waiter has the hook compare what it believes
// held with the server's own keys, and a key up there counts as released. A waiter whose
// work is no longer wanted (its dictation ended) stops at the next of those checks.
TEST_F(HookFixture, AWaiterForTheKeyboardGoesByTheServersKeysWhenAReleaseWasMissed) {
  // wanted is what the waiter's own callback answers; false stands for a dictation that has ended
  // in the meantime.
  struct Case {
    const char* name;
    TriggerKey trigger;
    std::uint32_t key;
    bool down_on_the_server;
    bool wanted = true;
  };
  const Case cases[] = {{"F2 up on the server", TriggerKey::f2, 0x71, false},
                        {"the cancelling Esc up on the server", TriggerKey::rightAlt, kEsc, false},
                        {"F2 still down on the server", TriggerKey::f2, 0x71, true},
                        {"F2 still down, the waiter no longer wanted", TriggerKey::f2, 0x71, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.trigger, tap);
    // The cancelling Esc needs an active dictation, or it would be passed on and hold nothing.
    // With F2 the press finishes the dictation and is held all the same.
    hook_.lock()->dictation_active = true;
    keyboard_.press(c.key);  // and its release is lost
    ran();
    ASSERT_TRUE(keyboard_held_by_trigger(hook_.copy()));
    // What the simulated server reports as down, which is separate from the hook's record. An
    // empty list means that the key went up unnoticed.
    keyboard_.server_keys_down = c.down_on_the_server ? std::vector<std::uint32_t>{c.key} : std::vector<std::uint32_t>{};

    // Both are written by the waiter while the main thread runs, so they are atomic. The plain
    // bool free is read only after join().
    std::atomic<bool> done{false};
    std::atomic<int> asked{0};
    bool free = false;
    const auto began = std::chrono::steady_clock::now();
    std::thread waiter([&] {
      // Only the case that must run into its limit gets a short one. The others have 20 seconds,
      // far more than they need, so an early end can be told from a timeout.
      const auto limit = c.down_on_the_server && c.wanted ? milliseconds(400) : milliseconds(20000);
      free = wait_until_keyboard_free(hook_, limit, [&] {
        ++asked;
        return c.wanted;
      });
      done = true;
    });
    // This thread plays the hook: it compares the held keys with the server's every 5 ms until the
    // waiter returns.
    while (!done) {  // the hook's loop, woken by the waiter's bell
      keyboard_.verify_held_keys();
      std::this_thread::sleep_for(milliseconds(5));
    }
    waiter.join();
    // The wait succeeds exactly when the server has the key up. Running out of time and no longer
    // being wanted both return false.
    EXPECT_EQ(free, !c.down_on_the_server);
    if (!c.wanted) {
      EXPECT_EQ(asked, 1) << "asked once, at the first check";
      EXPECT_LT(std::chrono::steady_clock::now() - began, milliseconds(10000)) << "it did not wait for its limit";
    }
    // The check must not release a key that is really down: the record still shows it as held when
    // the server agrees.
    EXPECT_EQ(keyboard_held_by_trigger(hook_.copy()), c.down_on_the_server);
    // Lets go of the key everywhere and drops the callbacks, so the next case starts with a free
    // keyboard.
    keyboard_.server_keys_down.clear();
    keyboard_.release(c.key);
    ran();
  }
}

TEST_F(HookFixture, InjectedKeysAndTheNoKeyCodeChangeNothing) {
  // With a dictation active, an injected Esc that was taken for the user's would cancel it and be
  // noticed.
  hook_.lock()->dictation_active = true;
  EXPECT_EQ(keyboard_.send({kLCtrl, true, true}), pass_on);  // our own Ctrl+V
  EXPECT_EQ(keyboard_.send({0x56, true, true}), pass_on);
  EXPECT_EQ(keyboard_.send({kEsc, true, true}), pass_on);
  // This one is not marked as injected, so it has to be ignored because of its code.
  EXPECT_EQ(keyboard_.send({0xFF, true, false}), pass_on);
  const auto s = hook_.copy();
  // An injected Ctrl recorded as down would block the right Alt press below, since the trigger
  // must have no other modifier with it.
  EXPECT_EQ(s.modifier_down, (std::array<bool, 8>{}));
  EXPECT_TRUE(s.dictation_active);
  EXPECT_EQ(ran(), "");
  // The user's own tap still finishes the dictation.
  keyboard_.press(kRAlt);
  EXPECT_EQ(ran(), "finish");
}

TEST_F(HookFixture, DelayedHoldStartOfLeftCtrl) {
  configure(TriggerKey::leftCtrl, hold);
  struct Case {
    const char* name;
    std::function<void()> within_wait;  // what happens during the 140 ms
    const char* callbacks_after_wait;
  };
  // The third case sets the same trigger and behavior again: even an unchanged setting forgets the
  // current press, so its pending start does nothing. In the last case a dictation is already
  // running when the wait ends, and no second start is sent.
  const Case cases[] = {
      {"held alone for the wait", [] {}, "start"},
      {"Ctrl+C within the wait", [this] { keyboard_.press(kKeyC); }, ""},
      {"released within the wait", [this] { keyboard_.release(kLCtrl); }, ""},
      {"trigger changed within the wait",
       [this] { set_trigger_config(hook_, {TriggerKey::leftCtrl, {}, TriggerBehavior::holdToTalk}); }, ""},
      {"a dictation started elsewhere", [this] { hook_.lock()->dictation_active = true; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Each case begins with a new record. Its callbacks are taken over from the old one, because
      // losing them would leave ran() empty whatever happened.
      auto s = hook_.lock();
      *s = HotkeyHookState{.custom_hotkey = {}, .modifier_down = {}, .callbacks = s->callbacks};
      s->trigger_key = TriggerKey::leftCtrl;
      s->trigger_behavior = hold;
    }
    keyboard_.press(kLCtrl);
    EXPECT_EQ(ran(), "wake");
    c.within_wait();
    // 139 ms and then 1 ms more pin the limit down: nothing may run before 140 ms, and the start
    // must run at that very moment.
    scheduler_.advance(milliseconds(139));
    EXPECT_EQ(ran(), "") << "nothing before 140 ms";
    scheduler_.advance(milliseconds(1));
    EXPECT_EQ(ran(), c.callbacks_after_wait);
  }
}

TEST_F(HookFixture, DelayedStartThenReleaseFinishes) {
  configure(TriggerKey::leftAlt, hold);
  keyboard_.press(kLAlt);
  scheduler_.advance(milliseconds(140));
  EXPECT_EQ(ran(), "wake,start");
  // The delayed start has to set this flag as an immediate one does, because it lets the release
  // finish the dictation.
  EXPECT_TRUE(hook_.copy().started_by_hold);
  EXPECT_EQ(keyboard_.release(kLAlt), alt_menu_guard);
  EXPECT_EQ(ran(), "finish");
}

// X hands the Alt release to the application before the hook hears of it, so the guard key
// goes out while the trigger is still down: at the press whose release the verdict guards,
// or, for a left-hand hold, when the delayed start begins the dictation.
TEST_F(HookFixture, TheAltGuardGoesOutWhileTheTriggerIsDown) {
  std::string log;
  // A second driver on the same record and scheduler. Its third argument is called when the guard
  // key has to go out, and here it only writes to the log.
  HookDriver driver(hook_, scheduler_, [&] { log += "guard "; });
  keyboard_.attach(driver);
  // The letter is written before the key is sent, so whatever the press causes stands after its P.
  // "P guard R" therefore means that the guard went out before the release.
  auto press = [&](std::uint32_t vk) {
    log += "P ";
    keyboard_.press(vk);
  };
  auto release = [&](std::uint32_t vk) {
    log += "R ";
    keyboard_.release(vk);
  };
  struct Case {
    const char* name;
    TriggerKey key;
    TriggerBehavior behavior;
    std::function<void()> keys;
    const char* expected;
  };
  // Tapping right Alt twice needs two guards: the first press leads to a release that starts, and
  // the second is the stopping press. A left Alt let go early never starts a dictation, so no
  // guard goes out.
  const Case cases[] = {
      {"right Alt tapped twice", TriggerKey::rightAlt, tap,
       [&] {
         press(kRAlt);
         release(kRAlt);
         press(kRAlt);
         release(kRAlt);
       },
       "P guard R P guard R "},
      {"right Alt held", TriggerKey::rightAlt, hold, [&] { press(kRAlt); release(kRAlt); }, "P guard R "},
      {"left Alt held past the wait", TriggerKey::leftAlt, hold,
       [&] {
         press(kLAlt);
         scheduler_.advance(milliseconds(140));
         ran();
         release(kLAlt);
       },
       "P guard R "},
      {"left Alt released before the wait: the menu is the user's", TriggerKey::leftAlt, hold,
       [&] {
         press(kLAlt);
         release(kLAlt);
         // The time of the delayed start passes after the release, which shows that no guard is
         // sent late either.
         scheduler_.advance(milliseconds(140));
         ran();
       },
       "P R "},
      {"right Ctrl needs no guard", TriggerKey::rightCtrl, tap, [&] { press(kRCtrl); release(kRCtrl); }, "P R "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto s = hook_.lock();
      *s = HotkeyHookState{.custom_hotkey = {}, .modifier_down = {}, .callbacks = s->callbacks};
      s->trigger_key = c.key;
      s->trigger_behavior = c.behavior;
    }
    // The log is shared by all cases, and each expected string covers one case only.
    log.clear();
    c.keys();
    ran();
    EXPECT_EQ(log, c.expected);
  }
}

TEST_F(HookFixture, ConfigChangeWhileHeldForgetsThePress) {
  keyboard_.press(kRAlt);
  // The values equal those already in the record, yet the press in progress is forgotten. The
  // release is then passed on without a guard and starts nothing; the "wake" below comes from the
  // earlier press.
  set_trigger_config(hook_, {TriggerKey::rightAlt, {}, tap});
  EXPECT_EQ(keyboard_.release(kRAlt), pass_on);
  EXPECT_EQ(ran(), "wake");
  EXPECT_FALSE(hook_.copy().dictation_active);
}

// The real hook sleeps until a key or its bell; changes made off the hook's thread ring it.
TEST_F(HookFixture, ChangesFromOtherThreadsRingTheGrabsBell) {
  // The count is never reset, so the numbers below add up over the whole test.
  const auto rings = [this] { return keyboard_.bell_rings->load(); };
  set_trigger_config(hook_, {TriggerKey::ctrlSpace, {}, tap});
  EXPECT_EQ(rings(), 1) << "a new trigger is grabbed at once";

  // The second ring comes from this change of settings, and the press after it adds none.
  set_trigger_config(hook_, {TriggerKey::leftAlt, {}, hold});
  keyboard_.press(kLAlt);
  EXPECT_EQ(rings(), 2) << "the hook's own events need no bell";
  EXPECT_FALSE(hook_.copy().dictation_active);
  // The start happens outside any key event, so the hook would not notice by itself that it now
  // wants Esc.
  scheduler_.advance(milliseconds(140));
  EXPECT_TRUE(hook_.copy().dictation_active);
  EXPECT_EQ(rings(), 3) << "the delayed start, on a thread of its own, wants Esc";

  // With an empty bell a change of settings still works but rings nothing, so the count stays at
  // three.
  driver_.set_grabs_bell({});  // what the hook does before it returns
  set_trigger_config(hook_, {TriggerKey::rightAlt, {}, tap});
  EXPECT_EQ(rings(), 3);
}

TEST_F(HookFixture, EmptySlotsStillMoveTheFlags) {
  // All four callbacks are empty. The driver must skip them and still start and cancel in the
  // record.
  hook_.lock()->callbacks = {};
  keyboard_.press(kRAlt);
  keyboard_.release(kRAlt);
  EXPECT_TRUE(hook_.copy().dictation_active);
  EXPECT_EQ(keyboard_.press(kEsc), swallow);
  EXPECT_FALSE(hook_.copy().dictation_active);
}

TEST_F(HookFixture, HoldTriggerDuringAnInterfaceDictationFinishesItOnRelease) {
  configure(TriggerKey::rightCtrl, hold);
  // Stands for a dictation begun in the interface: active, but not started by a hold.
  hook_.lock()->dictation_active = true;
  keyboard_.press(kRCtrl);
  // The right-hand hold starts at once without regard to the running dictation, and its press is
  // recorded as a hold. This is what makes the release finish a dictation the key did not begin.
  EXPECT_EQ(ran(), "wake,start") << "the engine refuses this start; the release must still finish";
  keyboard_.release(kRCtrl);
  EXPECT_EQ(ran(), "finish");
}

TEST_F(HookFixture, ServerModifiersReplaceAStaleRecord) {
  // Marks left Ctrl as down without any press, so no release will follow to clear it.
  hold_modifiers({kLCtrl});  // a release the hook never saw
  EXPECT_EQ(keyboard_.press(kRAlt), pass_on);
  keyboard_.release(kRAlt);
  EXPECT_EQ(ran(), "") << "a stuck Ctrl blocks the trigger";
  // At a focus change the modifiers are taken from the server, where Ctrl is up. The same tap that
  // failed above then works.
  keyboard_.focus_changed();
  keyboard_.press(kRAlt);
  keyboard_.release(kRAlt);
  EXPECT_EQ(ran(), "wake,start");
}

TEST_F(HookFixture, WantedGrabsFollowTheRecord) {
  struct Case {
    TriggerKey key;
    bool active;
    bool capture;
    platform::KeyGrabs grabs;
  };
  // A modifier trigger needs no grab of its own; only Esc is added during a dictation. F2 is
  // grabbed with an empty modifier mask. The custom case sets no combination, so it expects the
  // record's default, Space with Ctrl and Shift. Capture mode asks for the whole keyboard and no
  // single keys.
  const Case cases[] = {
      {TriggerKey::rightAlt, false, false, {}},
      {TriggerKey::rightAlt, true, false, {.escape = true}},
      {TriggerKey::ctrlSpace, false, false, {.combination = {{kSpace, kModCtrl}}}},
      {TriggerKey::f2, true, false, {.combination = {{0x71, 0}}, .escape = true}},
      {TriggerKey::custom, false, false, {.combination = {{kSpace, kModCtrl | kModShift}}}},
      {TriggerKey::rightAlt, false, true, {.whole_keyboard = true}},
  };
  for (const auto& c : cases) {
    // Held until the end of the loop body, so wanted_grabs() reads the record under the same lock
    // that set it.
    auto s = hook_.lock();
    s->trigger_key = c.key;
    s->dictation_active = c.active;
    s->capture_mode = c.capture;
    EXPECT_EQ(wanted_grabs(*s), c.grabs) << static_cast<int>(c.key);
  }
}

}  // namespace
}  // namespace vl::hotkey::test
