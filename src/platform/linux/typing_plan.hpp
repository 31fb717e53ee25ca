// How the XTest backend turns a run of keys into what it asks of the X server, kept apart
// from Xlib so it can be checked step by step.
//
// Characters the keyboard types as it stands now (its active group, its locked modifiers)
// go out on their own keys. Any other character goes through a spare keycode pointed at it:
// as many spares as a stretch of text needs are pointed in one keymap change, and reused
// while the stretch lasts, because every keymap change makes every X client reload its
// keymap. A spare is pointed elsewhere only once the target may no longer read its old
// meaning (a client translates a key with the keymap it fetches when it gets to the event),
// so a change that takes back spares the target has not yet shown it has read waits first.
//
// An input method (fcitx5, IBus) takes letters, digits, space and ASCII punctuation into its
// composition. Spares carry ASCII as its Unicode keysym (0x01000000 + code point), which no
// input method composes with and every toolkit types as the character itself; while an input
// method runs, every character goes through a spare, so the method is never touched and stays
// as the user left it. The Latin-1 letters and signs (U+00A0..U+00FF) go as their own legacy
// keysyms instead: xterm turns a Unicode keysym of that range into one raw Latin-1 byte, which
// is not UTF-8, and types the legacy keysym correctly, as every other client does.
//
// Modifier keys the user holds (a hold-to-talk trigger, Shift) would reach the target with
// every typed key: they are released before the keys and pressed again afterwards, and a
// restored Alt or Super gets the key with no effect after it, so its later release by the
// user opens no menu.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"

namespace vl::platform {

using TypingClock = std::chrono::steady_clock;

// One key of a run: a key the backend already resolved (`keycode`), or a character still
// to be placed (`keycode` 0).
struct KeyToType {
  unsigned int keycode = 0;
  char32_t character = 0;
  bool press = true;
};

// A spare keycode and what it holds.
struct SpareSlot {
  unsigned int keycode = 0;
  unsigned long keysym = 0;  // 0: nothing
  TypingClock::time_point typed_at{};  // last typed with
  // Typed with since the target last showed it had read every key sent to it.
  bool unread = false;
};

// A modifier key that is down when a run starts.
struct HeldModifier {
  unsigned int keycode = 0;
  // The synthetic keyboard holds it itself (the user's key is not a separate device): it is
  // released directly; otherwise it is pressed on the synthetic keyboard first, because the
  // server ignores a release from a device that does not hold the key.
  bool synthetic_down = false;
  bool alt_or_super = false;  // a lone press and release of it opens menus
};

struct TypingStep {
  // Before the remap: some spare it takes back may still be unread by the target.
  bool wait_for_reader = false;
  std::vector<std::pair<unsigned int, unsigned long>> remap;  // spare keycode → keysym, one change
  std::vector<std::pair<unsigned int, bool>> keys;            // keycode, press
  // The first key of the run's input that this step sends: a run that stops before the
  // step has sent every input key before it.
  std::size_t first_key = 0;
  // The last step ends with this many keys that give the held modifiers back; they go out
  // even when the run stops early.
  std::size_t restore = 0;
};

struct TypingPlanInput {
  std::span<const KeyToType> keys;
  // The keycode that types the keysym as the keyboard stands, 0 when none does.
  std::function<unsigned int(unsigned long keysym)> keymap_keycode;
  bool input_method = false;  // every character through a spare
  std::span<const HeldModifier> held;
  unsigned int guard_keycode = 0;  // the key with no effect; 0: none
  TypingClock::time_point now{};
};

// One thread of a process as /proc/<pid>/task/<tid>/stat and syscall describe it.
struct ThreadReading {
  std::string stat;
  std::string syscall;
};

// Whether a process's event loop waits for input, from what each of its threads is doing.
// A thread waits for input asleep in select or epoll, or in poll on more than one descriptor:
// an event loop sleeps there only once it has nothing left to read; a round trip to the X
// server also sleeps in poll, but on the X connection alone. Any thread may be the one that
// reads the X events, so every thread must be either waiting for input or parked on a futex
// (a worker with nothing to do), and one at least waiting for input. nullopt when the kernel
// does not tell what a thread waits in, or no thread is left.
std::optional<bool> waits_for_input(std::span<const ThreadReading> threads);
// The CPU time a process has used (user and system, in clock ticks), from /proc/<pid>/stat.
std::optional<unsigned long long> cpu_ticks(std::string_view stat);

// A process of the user's own, looked at through its /proc directory. The directory is held
// open, so what is read belongs to that process even when its pid is given to another one
// later. Another account's process is not opened, and none of its files are read.
class OwnProcess {
 public:
  // nullopt when there is no such process or it is not the user's own.
  static std::optional<OwnProcess> open(pid_t pid);
  // One of its files (stat, syscall); empty once the process has ended.
  std::string read(const char* name) const;
  // Each of its threads as it stands now; none once the process has ended.
  std::vector<ThreadReading> threads() const;

 private:
  explicit OwnProcess(UniqueFd dir) : dir_(std::move(dir)) {}
  UniqueFd dir_;
};

// Whether a process is getting anywhere: one that uses no processor time for `stall` is
// stopped or hung. Fed its /proc/<pid>/stat texts one after another.
class ProcessProgress {
 public:
  ProcessProgress(std::chrono::milliseconds stall, TypingClock::time_point now) : stall_(stall), since_(now) {}
  // false once the processor time in the texts has not changed for the stall time.
  bool goes_on(std::string_view stat, TypingClock::time_point now);

 private:
  std::chrono::milliseconds stall_;
  std::optional<unsigned long long> ticks_;
  TypingClock::time_point since_;
};

// The keysym a character has in the keymap's own tables: Latin-1 as itself, the rest as
// 0x01000000 + code point.
unsigned long keymap_keysym(char32_t c);
// The keysym a spare holds for a character: as in the keymap, except ASCII as 0x01000000 +
// code point.
unsigned long spare_keysym(char32_t c);
// Whether a keysym is one `spare_keysym` gives (a spare left holding it by an earlier run).
bool is_spare_keysym(unsigned long keysym);

// The steps for one run, updating the spares as the server will hold them once every step
// went out. A character no key can type (no spare at all) is left out. Nothing to send gives
// no steps.
std::vector<TypingStep> plan_typing(const TypingPlanInput& input, std::vector<SpareSlot>& spares);

// Brings the spares up to date with one step as it went out at `now` (its wait, when it has
// one, answered): a run that stops early leaves them as the server holds them.
void record_step(const TypingStep& step, std::vector<SpareSlot>& spares, TypingClock::time_point now);

}  // namespace vl::platform
