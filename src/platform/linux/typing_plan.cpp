#include "platform/linux/typing_plan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vl::platform {

namespace {

constexpr unsigned long kUnicodeKeysymBase = 0x01000000;

bool is_ascii_printable(char32_t c) { return c >= 0x20 && c < 0x7F; }
bool is_latin1_sign(char32_t c) { return c >= 0xA0 && c <= 0xFF; }

}  // namespace

unsigned long keymap_keysym(char32_t c) {
  if (is_ascii_printable(c) || is_latin1_sign(c)) return c;
  return kUnicodeKeysymBase + c;
}

unsigned long spare_keysym(char32_t c) {
  if (is_latin1_sign(c)) return c;
  return kUnicodeKeysymBase + c;
}

bool is_spare_keysym(unsigned long keysym) {
  return (keysym >= 0xA0 && keysym <= 0xFF) || (keysym >= kUnicodeKeysymBase + 0x20 && keysym <= kUnicodeKeysymBase + 0x10FFFF);
}

namespace {

// The fields of /proc/<pid>/stat after the command name (which may itself hold spaces and
// parentheses), from the state on.
std::vector<std::string_view> stat_fields(std::string_view stat) {
  std::vector<std::string_view> out;
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return out;
  stat.remove_prefix(close + 1);
  while (!stat.empty()) {
    const auto start = stat.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    stat.remove_prefix(start);
    const auto end = std::min(stat.find_first_of(" \n"), stat.size());
    out.push_back(stat.substr(0, end));
    stat.remove_prefix(end);
  }
  return out;
}

}  // namespace

std::optional<unsigned long long> cpu_ticks(std::string_view stat) {
  const auto fields = stat_fields(stat);
  if (fields.size() < 13) return std::nullopt;  // utime and stime are the 12th and 13th from the state
  unsigned long long total = 0;
  for (auto field : {fields[11], fields[12]}) {
    unsigned long long value = 0;
    const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || ptr != field.data() + field.size()) return std::nullopt;
    total += value;
  }
  return total;
}

namespace {

// The whole of a file under a directory held open; empty when it cannot be read (the
// process or thread has ended, or the kernel keeps it from us).
std::string read_at(int dir, const char* path) {
  std::string out;
  const UniqueFd fd(openat(dir, path, O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  if (n < 0) out.clear();
  return out;
}

enum class ThreadWait { input, parked, busy, gone };

std::optional<ThreadWait> thread_wait(std::string_view stat, std::string_view syscall) {
  const auto state = stat_fields(stat);
  if (state.empty() || state[0] == "Z" || state[0] == "X") return ThreadWait::gone;
  // An empty syscall text: the kernel keeps it from other users' processes and, with Yama's
  // ptrace restriction, from any process not a descendant.
  if (syscall.empty()) return std::nullopt;
  if (state[0] != "S") return ThreadWait::busy;
  // "number arg1 arg2 ...", the arguments in hex; "running" while it runs.
  std::vector<unsigned long long> fields;
  while (!syscall.empty()) {
    const auto end = std::min(syscall.find_first_of(" \n"), syscall.size());
    const auto field = syscall.substr(0, end);
    syscall.remove_prefix(std::min(end + 1, syscall.size()));
    if (field.empty()) continue;
    if (field == "running" || field == "-1") return ThreadWait::busy;  // "-1": asleep outside a system call
    const bool hex = field.starts_with("0x");
    unsigned long long value = 0;
    const auto digits = hex ? field.substr(2) : field;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    fields.push_back(value);
  }
  if (fields.size() < 3) return std::nullopt;
#if defined(__x86_64__)
  switch (fields[0]) {  // x86-64 system call numbers
    case 23:   // select
    case 270:  // pselect6
    case 232:  // epoll_wait
    case 281:  // epoll_pwait
    case 441:  // epoll_pwait2
      return ThreadWait::input;
    case 7:    // poll
    case 271:  // ppoll
      return fields[2] >= 2 ? ThreadWait::input : ThreadWait::busy;
    case 202:  // futex
    case 449:  // futex_waitv
      return ThreadWait::parked;
    default:
      return ThreadWait::busy;
  }
#else
  return std::nullopt;  // the numbers above are x86-64's own
#endif
}

}  // namespace

std::optional<OwnProcess> OwnProcess::open(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  UniqueFd dir(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  // The directory belongs to the process's effective user (to root while the process is not
  // dumpable).
  struct stat st {};
  if (fstat(dir.get(), &st) != 0 || st.st_uid != geteuid()) return std::nullopt;
  return OwnProcess(std::move(dir));
}

std::string OwnProcess::read(const char* name) const { return read_at(dir_.get(), name); }

std::vector<ThreadReading> OwnProcess::threads() const {
  std::vector<ThreadReading> out;
  const int fd = openat(dir_.get(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* tasks = fdopendir(fd);
  if (!tasks) {
    ::close(fd);
    return out;
  }
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string tid = entry->d_name;
    out.push_back({read_at(fd, (tid + "/stat").c_str()), read_at(fd, (tid + "/syscall").c_str())});
  }
  closedir(tasks);
  return out;
}

bool ProcessProgress::goes_on(std::string_view stat, TypingClock::time_point now) {
  if (const auto ticks = cpu_ticks(stat); ticks != ticks_) {
    ticks_ = ticks;
    since_ = now;
  }
  return now < since_ + stall_;
}

std::optional<bool> waits_for_input(std::span<const ThreadReading> threads) {
  bool unknown = false, input = false, any = false;
  for (const auto& thread : threads) {
    const auto wait = thread_wait(thread.stat, thread.syscall);
    if (!wait) {
      unknown = true;
      continue;
    }
    if (*wait == ThreadWait::busy) return false;
    any = any || *wait != ThreadWait::gone;
    input = input || *wait == ThreadWait::input;
  }
  if (unknown || !any) return std::nullopt;
  return input;
}

void record_step(const TypingStep& step, std::vector<SpareSlot>& spares, TypingClock::time_point now) {
  // The answer to the wait shows every key sent before it was read.
  if (step.wait_for_reader) {
    for (auto& spare : spares) spare.unread = false;
  }
  const auto slot = [&](unsigned int keycode) {
    return std::find_if(spares.begin(), spares.end(), [&](const SpareSlot& s) { return s.keycode == keycode; });
  };
  for (auto [keycode, sym] : step.remap) {
    if (const auto it = slot(keycode); it != spares.end()) it->keysym = sym;
  }
  for (auto [keycode, press] : step.keys) {
    const auto it = slot(keycode);
    if (!press || it == spares.end()) continue;
    it->typed_at = now;
    it->unread = true;
  }
}

namespace {

class Planner {
 public:
  Planner(const TypingPlanInput& input, std::vector<SpareSlot>& spares)
      : in_(input), spares_(spares), in_step_(spares.size(), false) {}

  std::vector<TypingStep> run() {
    for (key_index_ = 0; key_index_ < in_.keys.size(); ++key_index_) {
      const auto& key = in_.keys[key_index_];
      unsigned int keycode = key.keycode;
      if (keycode == 0 && key.press) {
        keycode = character_keycode(key.character);
        if (keycode != 0) pressed_.emplace_back(key.character, keycode);
      } else if (keycode == 0) {
        const auto it = std::find_if(pressed_.rbegin(), pressed_.rend(), [&](const auto& p) { return p.first == key.character; });
        if (it == pressed_.rend()) continue;
        keycode = it->second;
        pressed_.erase(std::next(it).base());
      }
      if (keycode != 0) step_.keys.emplace_back(keycode, key.press);
    }
    close_step();
    if (!steps_.empty()) add_modifier_handling();
    return std::move(steps_);
  }

 private:
  unsigned int character_keycode(char32_t c) {
    if (!in_.input_method && in_.keymap_keycode) {
      if (const unsigned int keycode = in_.keymap_keycode(keymap_keysym(c))) return keycode;
    }
    if (spares_.empty()) return 0;
    const unsigned long sym = spare_keysym(c);
    for (std::size_t i = 0; i < spares_.size(); ++i) {
      if (spares_[i].keysym == sym) return use(i);
    }
    std::optional<std::size_t> pick;
    for (std::size_t i = 0; i < spares_.size(); ++i) {
      if (!in_step_[i] && (!pick || spares_[i].typed_at < spares_[*pick].typed_at)) pick = i;
    }
    if (!pick) {
      // Every spare serves this step already: the character opens the next one.
      close_step();
      return character_keycode(c);
    }
    if (spares_[*pick].unread && spares_[*pick].keysym != 0 && !step_.wait_for_reader) {
      step_.wait_for_reader = true;
      // Once the target has shown it read its keys, every spare typed before this step is read.
      for (std::size_t i = 0; i < spares_.size(); ++i) {
        if (!in_step_[i]) spares_[i].unread = false;
      }
    }
    spares_[*pick].keysym = sym;
    step_.remap.emplace_back(spares_[*pick].keycode, sym);
    return use(*pick);
  }

  unsigned int use(std::size_t i) {
    in_step_[i] = true;
    spares_[i].typed_at = in_.now;
    spares_[i].unread = true;
    return spares_[i].keycode;
  }

  void close_step() {
    if (step_.keys.empty() && step_.remap.empty()) return;
    steps_.push_back(std::move(step_));
    step_ = {.first_key = key_index_};
    in_step_.assign(spares_.size(), false);
  }

  // Held modifiers go up before the first key and down again after the last. The key with
  // no effect goes before a held Alt's release (the release would otherwise end a lone Alt
  // press and open the menu) and after its restored press (for the user's own release).
  void add_modifier_handling() {
    const bool only_guard = std::all_of(in_.keys.begin(), in_.keys.end(), [&](const KeyToType& k) {
      return in_.guard_keycode != 0 && k.keycode == in_.guard_keycode;
    });
    if (only_guard || in_.held.empty()) return;
    const bool guard = in_.guard_keycode != 0 &&
                       std::any_of(in_.held.begin(), in_.held.end(), [](const HeldModifier& m) { return m.alt_or_super; });
    std::vector<std::pair<unsigned int, bool>> before;
    if (guard) before.insert(before.end(), {{in_.guard_keycode, true}, {in_.guard_keycode, false}});
    for (const auto& m : in_.held) {
      if (!m.synthetic_down) before.emplace_back(m.keycode, true);
      before.emplace_back(m.keycode, false);
    }
    auto& first = steps_.front().keys;
    first.insert(first.begin(), before.begin(), before.end());
    auto& last = steps_.back().keys;
    const auto restore_from = last.size();
    for (const auto& m : in_.held) last.emplace_back(m.keycode, true);
    if (guard) last.insert(last.end(), {{in_.guard_keycode, true}, {in_.guard_keycode, false}});
    steps_.back().restore = last.size() - restore_from;
  }

  const TypingPlanInput& in_;
  std::vector<SpareSlot>& spares_;
  std::vector<bool> in_step_;
  std::vector<std::pair<char32_t, unsigned int>> pressed_;
  std::size_t key_index_ = 0;  // the input key being placed
  std::vector<TypingStep> steps_;
  TypingStep step_;
};

}  // namespace

std::vector<TypingStep> plan_typing(const TypingPlanInput& input, std::vector<SpareSlot>& spares) {
  return Planner(input, spares).run();
}

}  // namespace vl::platform
