#include "platform/linux/typing_plan.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/other_account.hpp"

namespace vl::platform {
namespace {

using namespace std::chrono_literals;
using Keys = std::vector<std::pair<unsigned int, bool>>;

constexpr unsigned int kGuard = 93, kBackspace = 22, kShiftL = 50, kCtrlR = 105, kAltR = 108;

// A press and a release per character.
std::vector<KeyToType> typed(std::u32string_view text) {
  std::vector<KeyToType> out;
  for (char32_t c : text) out.insert(out.end(), {{.character = c}, {.character = c, .press = false}});
  return out;
}

std::vector<SpareSlot> spares(std::size_t n) {
  std::vector<SpareSlot> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({.keycode = 200 + static_cast<unsigned int>(i)});
  return out;
}

// A US keymap's few keys: a–z from keycode 38 on, space on 65.
unsigned int us_keycode(unsigned long sym) {
  if (sym >= 'a' && sym <= 'z') return 38 + static_cast<unsigned int>(sym - 'a');
  return sym == ' ' ? 65 : 0;
}

// The keysym each key stands for after the plan: spares as the plan left them.
std::u32string played(const std::vector<TypingStep>& steps, const std::vector<SpareSlot>& slots) {
  std::map<unsigned int, unsigned long> map;
  std::u32string out;
  for (const auto& step : steps) {
    for (auto [keycode, sym] : step.remap) map[keycode] = sym;
    for (auto [keycode, press] : step.keys) {
      if (!press) continue;
      if (keycode >= 38 && keycode < 64) out += static_cast<char32_t>('a' + keycode - 38);
      else if (keycode == 65) out += U' ';
      else if (map.count(keycode)) out += static_cast<char32_t>(map[keycode] >= 0x01000000 ? map[keycode] - 0x01000000 : map[keycode]);
    }
  }
  (void)slots;
  return out;
}

// Characters outside the keymap share the spares: one keymap change per stretch of text that
// fits them, never a change for a character a spare already holds, and a wait before a spare
// the target may not have read is pointed elsewhere.
TEST(TypingPlan, SparesAreMappedOncePerStretchAndTakenBackOnlyAfterTheTargetRead) {
  struct Case {
    const char* name;
    std::u32string text;
    std::size_t spares;
    bool input_method;
    std::vector<std::size_t> remaps_per_step;
    std::vector<bool> waits;
  };
  const Case cases[] = {
      {"keymap letters need no spare", U"hello world", 4, false, {0}, {false}},
      {"repeated characters share one change", U"世界世界世界", 4, false, {2}, {false}},
      {"more characters than spares: a new stretch waits", U"一二三四五六", 4, false, {4, 2}, {false, true}},
      {"an input method sends everything through spares", U"hi 世", 8, true, {4}, {false}},
      {"no spares: only keymap characters go out", U"a世b", 0, false, {0}, {false}},
  };
  for (const auto& c : cases) {
    auto slots = spares(c.spares);
    const auto keys = typed(c.text);
    const TypingPlanInput input{.keys = keys, .keymap_keycode = us_keycode, .input_method = c.input_method};
    const auto steps = plan_typing(input, slots);
    std::vector<std::size_t> remaps;
    std::vector<bool> waits;
    for (const auto& step : steps) {
      remaps.push_back(step.remap.size());
      waits.push_back(step.wait_for_reader);
    }
    EXPECT_EQ(remaps, c.remaps_per_step) << c.name;
    EXPECT_EQ(waits, c.waits) << c.name;
    std::u32string expected;
    for (char32_t ch : c.text) {
      if (c.spares > 0 || us_keycode(ch)) expected += ch;
    }
    EXPECT_EQ(played(steps, slots), expected) << c.name;
  }
}

TEST(TypingPlan, AnInputMethodGetsUnicodeKeysymsItDoesNotCompose) {
  auto slots = spares(4);
  const auto keys = typed(U"a,");
  const auto steps = plan_typing({.keys = keys, .keymap_keycode = us_keycode, .input_method = true}, slots);
  ASSERT_EQ(steps.size(), 1u);
  const std::vector<std::pair<unsigned int, unsigned long>> remap = {{200, 0x01000061}, {201, 0x0100002C}};
  EXPECT_EQ(steps[0].remap, remap);
}

// What a spare is pointed at is what every client types as the character: a Latin-1 letter
// or sign as its own keysym (xterm turns the Unicode keysym of one into a single raw byte,
// not UTF-8), ASCII as its Unicode keysym (an input method composes with the plain one),
// everything beyond Latin-1 as its Unicode keysym.
TEST(TypingPlan, SparesHoldTheKeysymEveryClientTypesAsTheCharacter) {
  struct Case {
    const char* name;
    char32_t character;
    unsigned long keysym;
  };
  const Case cases[] = {
      {"e acute", U'é', 0xE9},         {"u diaeresis", U'ü', 0xFC},    {"capital A diaeresis", U'Ä', 0xC4},
      {"capital N tilde", U'Ñ', 0xD1}, {"inverted question", U'¿', 0xBF}, {"no-break space", U'\u00A0', 0xA0},
      {"y diaeresis, last of Latin-1", U'ÿ', 0xFF},
      {"A macron, first past Latin-1", U'\u0100', 0x01000100},
      {"euro sign", U'€', 0x010020AC},  {"CJK", U'世', 0x01004E16},     {"ASCII letter", U'a', 0x01000061},
      {"ASCII punctuation", U'?', 0x0100003F},
  };
  for (const auto& c : cases) {
    auto slots = spares(1);
    const auto keys = typed(std::u32string(1, c.character));
    // Through a spare whatever the keymap holds, as with an input method running.
    const auto steps = plan_typing({.keys = keys, .keymap_keycode = us_keycode, .input_method = true}, slots);
    ASSERT_EQ(steps.size(), 1u) << c.name;
    const std::vector<std::pair<unsigned int, unsigned long>> remap = {{200, c.keysym}};
    EXPECT_EQ(steps[0].remap, remap) << c.name;
    EXPECT_TRUE(is_spare_keysym(c.keysym)) << c.name << ": a spare left holding it is taken back";
  }
  EXPECT_FALSE(is_spare_keysym(0x61)) << "a plain ASCII keysym is a layout's key, never a spare's";
  EXPECT_FALSE(is_spare_keysym(0xFF0D)) << "Delete";
}

// A later run reuses what the spares hold; after the target has read them, nothing waits.
TEST(TypingPlan, ALaterRunReusesSparesAndWaitsOnlyForUnreadOnes) {
  auto slots = spares(2);
  const auto first = typed(U"世界");
  ASSERT_EQ(plan_typing({.keys = first, .now = TypingClock::time_point(1s)}, slots).size(), 1u);
  const auto again = typed(U"界世");
  const auto reuse = plan_typing({.keys = again, .now = TypingClock::time_point(2s)}, slots);
  ASSERT_EQ(reuse.size(), 1u);
  EXPECT_TRUE(reuse[0].remap.empty());

  const auto other = typed(U"你");
  auto steps = plan_typing({.keys = other, .now = TypingClock::time_point(3s)}, slots);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_TRUE(steps[0].wait_for_reader) << "both spares were typed with and not yet read";
  for (auto& s : slots) s.unread = false;
  const auto more = typed(U"好");
  steps = plan_typing({.keys = more, .now = TypingClock::time_point(4s)}, slots);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_FALSE(steps[0].wait_for_reader);
  EXPECT_EQ(steps[0].remap.size(), 1u);
}

// A run that stops before a stretch (its target did not read the keys before it) has sent
// the input keys before that stretch and gives the held modifiers back; the spares, brought
// up to date with the steps that went out, are as the server holds them, so the next run
// waits again before it re-points one the target may not have read.
TEST(TypingPlan, ARunStoppedBeforeAStretchKnowsWhatWentOut) {
  auto planned = spares(4);
  const auto keys = typed(U"一二三四五六");
  const HeldModifier ctrl[] = {{.keycode = kCtrlR, .synthetic_down = true}};
  const TypingClock::time_point at(1s);
  const auto steps = plan_typing({.keys = keys, .held = ctrl, .guard_keycode = kGuard, .now = at}, planned);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].first_key, 8u) << "the fifth character's press";
  EXPECT_EQ(steps[1].restore, 1u);
  EXPECT_EQ(steps[1].keys.back(), std::make_pair(kCtrlR, true));

  auto sent = spares(4);
  record_step(steps[0], sent, at);
  const std::u32string first = U"一二三四";
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].keysym, spare_keysym(first[i]));
    EXPECT_TRUE(sent[i].unread);
  }
  const auto next = typed(U"五");
  auto later = sent;
  EXPECT_TRUE(plan_typing({.keys = next, .now = TypingClock::time_point(2s)}, later).front().wait_for_reader);

  record_step(steps[1], sent, at);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].keysym, planned[i].keysym) << i;
    EXPECT_EQ(sent[i].unread, planned[i].unread) << i << ": every step sent leaves them as planned";
  }
}

// Held modifiers go up before the keys and down again after them; the user's key held on
// another device is first pressed on the synthetic one (the server ignores a release from a
// device that does not hold the key); a held Alt gets the key with no effect around it.
TEST(TypingPlan, HeldModifiersAreReleasedForTheKeysAndRestoredAfter) {
  struct Case {
    const char* name;
    std::vector<HeldModifier> held;
    std::vector<KeyToType> keys;
    Keys expected;
  };
  const std::vector<KeyToType> backspace = {{.keycode = kBackspace}, {.keycode = kBackspace, .press = false}};
  const std::vector<KeyToType> guard = {{.keycode = kGuard}, {.keycode = kGuard, .press = false}};
  const Case cases[] = {
      {"nothing held", {}, backspace, {{kBackspace, true}, {kBackspace, false}}},
      {"right Ctrl held by the synthetic keyboard",
       {{.keycode = kCtrlR, .synthetic_down = true}},
       backspace,
       {{kCtrlR, false}, {kBackspace, true}, {kBackspace, false}, {kCtrlR, true}}},
      {"right Ctrl held on the user's keyboard",
       {{.keycode = kCtrlR}},
       backspace,
       {{kCtrlR, true}, {kCtrlR, false}, {kBackspace, true}, {kBackspace, false}, {kCtrlR, true}}},
      {"Shift held while Shift+Enter goes out",
       {{.keycode = 62, .synthetic_down = true}},
       {{.keycode = kShiftL}, {.keycode = 36}, {.keycode = 36, .press = false}, {.keycode = kShiftL, .press = false}},
       {{62, false}, {kShiftL, true}, {36, true}, {36, false}, {kShiftL, false}, {62, true}}},
      {"right Alt held: the guard before its release and after its restore",
       {{.keycode = kAltR, .synthetic_down = true, .alt_or_super = true}},
       backspace,
       {{kGuard, true}, {kGuard, false}, {kAltR, false}, {kBackspace, true}, {kBackspace, false}, {kAltR, true},
        {kGuard, true}, {kGuard, false}}},
      {"the guard itself leaves a held Alt down",
       {{.keycode = kAltR, .synthetic_down = true, .alt_or_super = true}},
       guard,
       {{kGuard, true}, {kGuard, false}}},
  };
  for (const auto& c : cases) {
    std::vector<SpareSlot> none;
    const auto steps = plan_typing({.keys = c.keys, .held = c.held, .guard_keycode = kGuard}, none);
    Keys keys;
    for (const auto& step : steps) keys.insert(keys.end(), step.keys.begin(), step.keys.end());
    EXPECT_EQ(keys, c.expected) << c.name;
  }
}

// Over several stretches, held modifiers are released once before the first key and
// restored once after the last.
TEST(TypingPlan, ModifiersWrapTheWholeRunNotEachStretch) {
  auto slots = spares(1);
  const auto keys = typed(U"一二");
  const HeldModifier ctrl[] = {{.keycode = kCtrlR, .synthetic_down = true}};
  const auto steps = plan_typing({.keys = keys, .held = ctrl, .guard_keycode = kGuard}, slots);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].keys.front(), std::make_pair(kCtrlR, false));
  EXPECT_EQ(steps[1].keys.back(), std::make_pair(kCtrlR, true));
  EXPECT_EQ(std::count(steps[1].keys.begin(), steps[1].keys.end(), std::make_pair(kCtrlR, false)), 0);
}

// A window that does not answer pings has handled its keys once its process sleeps in its
// event loop's wait: select or epoll, or poll on more than the X connection (a round trip of
// its own to the server polls that one alone). Any thread may be the one that reads its X
// events: every other thread must be in such a wait too, or parked on a futex. The texts are
// /proc/<pid>/task/<tid>/stat and syscall as the kernel writes them (x86-64 numbers).
TEST(ReaderProcess, OnlyAnEventLoopAsleepInItsWaitHasHandledItsKeys) {
  struct Case {
    const char* name;
    std::vector<ThreadReading> threads;
    std::optional<bool> waits;
  };
  const std::string asleep = "4242 (xterm) S 4200 4242 4242 0 -1 4194560 900 0 0 0 37 12 0 0 20 0 1 0 5 0 0";
  const std::string running = "4243 (reader) R 4200 4242 4242 0 -1 4194560 900 0 0 0 37 12";
  const ThreadReading in_pselect = {asleep, "270 0x5 0x55e964beed60 0x55e964beece0 0x0 0x0 0x0 0x7ffff85f12e0 0x7f8e85f10954\n"};
  const ThreadReading in_select = {asleep, "23 0x0 0x0 0x0 0x0 0x0 0x0 0x7ffd 0x7f00\n"};
  const ThreadReading on_futex = {asleep, "202 0x7f00a0 0x80 0x0 0x0 0x0 0xffffffff 0x7ffd 0x7f00\n"};
  const ThreadReading in_round_trip = {asleep, "7 0x7ffd5e8 0x1 0xffffffff 0x0 0x0 0x0 0x7ffd 0x7f00\n"};
  const Case cases[] = {
      {"xterm in pselect6 on its X connection and pty", {in_pselect}, true},
      {"a loop in poll on two descriptors", {{asleep, "7 0x7ffd5e8 0x2 0xffffffff 0x0 0x0 0x0 0x7ffd 0x7f00\n"}}, true},
      {"a loop in epoll_wait", {{asleep, "232 0x4 0x7ffd 0x20 0xffffffff 0x0 0x0 0x7ffd 0x7f00\n"}}, true},
      {"a round trip: poll on the X connection alone", {in_round_trip}, false},
      {"blocked writing to its pty", {{asleep, "1 0x4 0x55e964bee000 0x400 0x0 0x0 0x0 0x7ffd 0x7f00\n"}}, false},
      {"asleep outside a system call", {{asleep, "-1 0x7ffd 0x7f00\n"}}, false},
      {"running", {{running, "running\n"}}, false},
      {"stopped", {{"4242 (xterm) T 4200 4242 4242 0 -1 4194560 900 0 0 0 37 12", "270 0x5 0x1 0x2 0x0 0x0 0x0 0x3 0x4\n"}}, false},
      {"a command name with spaces and a parenthesis",
       {{"4242 (my term) x) S 1 2 3 0 -1 0 0 0 0 0 5 6", "270 0x5 0x1 0x2 0x0 0x0 0x0 0x3 0x4\n"}}, true},
      {"its main thread asleep in select, the thread that reads its X events at work", {in_select, {running, "running\n"}}, false},
      {"its main thread asleep in select, the reading thread in a round trip", {in_select, in_round_trip}, false},
      {"a worker parked on a futex beside the loop", {on_futex, in_pselect}, true},
      {"only workers parked on futexes", {on_futex, on_futex}, false},
      {"a thread that has ended beside the loop", {{"4243 (gone) Z 1 2 3 0 -1 0 0 0 0 0 5 6", ""}, in_pselect}, true},
      {"the kernel keeps a thread's system call from us", {in_pselect, {asleep, ""}}, std::nullopt},
      {"the process is gone", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(waits_for_input(c.threads), c.waits) << c.name;
  // Its processor time tells whether it still runs: user 37 and system 12 ticks.
  EXPECT_EQ(cpu_ticks(asleep), 49u);
  EXPECT_EQ(cpu_ticks("4242 (a) b) S 1 2 3 0 -1 0 0 0 0 0 5 6"), 11u);
  EXPECT_EQ(cpu_ticks("4242 (xterm) S 1 2"), std::nullopt);
}

// Only the user's own processes are looked at, and a process that has ended reads as nothing
// even once its pid goes to another process.
TEST(ReaderProcess, OnlyTheUsersOwnProcessesAreRead) {
  const auto other = vl::test::other_account();
  // A child asleep, as `account` when given; its pid once it runs as that account.
  struct Asleep {
    pid_t pid = -1;
    explicit Asleep(std::optional<vl::test::OtherAccount> account = std::nullopt) {
      pid = fork();
      if (pid == 0) {
        if (account && (setgroups(0, nullptr) != 0 || setgid(account->gid) != 0 || setuid(account->uid) != 0)) _exit(1);
        while (true) pause();
      }
      const uid_t uid = account ? account->uid : geteuid();
      struct stat st {};
      for (int i = 0; i < 500 && (stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != uid); ++i) {
        std::this_thread::sleep_for(10ms);
      }
    }
    void end() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    ~Asleep() { end(); }
  };
  struct Case {
    const char* name;
    bool needs_other;
    std::function<pid_t(std::optional<Asleep>&)> pid;
    bool opened;
  };
  const Case cases[] = {
      {"this process", false, [](auto&) { return getpid(); }, true},
      {"a child of its own", false, [](auto& child) { return child.emplace().pid; }, true},
      {"another account's process", true, [&](auto& child) { return child.emplace(other).pid; }, false},
      {"a process that has ended", false,
       [](auto& child) {
         const pid_t pid = child.emplace().pid;
         child->end();
         return pid;
       },
       false},
      {"no pid", false, [](auto&) { return 0; }, false},
  };
  for (const auto& c : cases) {
    if (vl::test::skip_without_other(other, c.needs_other, c.name)) continue;
    std::optional<Asleep> child;
    const auto process = OwnProcess::open(c.pid(child));
    ASSERT_EQ(process.has_value(), c.opened) << c.name;
    if (process) {
      EXPECT_TRUE(cpu_ticks(process->read("stat"))) << c.name;
    }
  }

  std::optional<Asleep> child;
  child.emplace();
  const auto process = OwnProcess::open(child->pid);
  ASSERT_TRUE(process);
  child->end();
  EXPECT_EQ(process->read("stat"), "") << "the directory stays that of the ended process";
}

}  // namespace
}  // namespace vl::platform
