// The program's own synthetic keys, noted by the injector just before it sends them and
// matched by the hook against the raw events that follow. X gives XTest events from every
// client the same source device, so this bookkeeping is the only way to tell them apart.
#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "platform/keyboard_hook.hpp"
#include "platform/linux/keyboard_hook_x11.hpp"

namespace vl::platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kCapacity = 512;
constexpr std::chrono::seconds kNoteLifetime{2};

struct Note {
  std::uint32_t keycode = 0;
  bool press = false;
  Clock::time_point expires{};
};

struct NoteQueue {
  std::mutex mutex;
  std::array<Note, kCapacity> ring{};  // oldest at `head`, notes in the order noted
  std::size_t head = 0;
  std::size_t count = 0;
  std::atomic<std::size_t> pending{0};  // lets the hook skip the lock when nothing is noted

  Note& at(std::size_t i) { return ring[(head + i) % kCapacity]; }
};

NoteQueue& queue() {
  static auto* q = new NoteQueue();  // the hook thread may outlive static destruction
  return *q;
}

}  // namespace

void note_injected_keys(std::span<const InjectedKey> keys) {
  auto& q = queue();
  const auto expires = Clock::now() + kNoteLifetime;
  std::lock_guard lock(q.mutex);
  for (const auto& key : keys) {
    if (q.count == kCapacity) {
      q.head = (q.head + 1) % kCapacity;
      --q.count;
    }
    q.ring[(q.head + q.count) % kCapacity] = Note{key.keycode, key.press, expires};
    ++q.count;
  }
  q.pending.store(q.count, std::memory_order_release);
}

bool take_injected_key(std::uint32_t keycode, bool press, Clock::time_point now) {
  auto& q = queue();
  if (q.pending.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(q.mutex);
  while (q.count > 0 && q.at(0).expires <= now) {
    q.head = (q.head + 1) % kCapacity;
    --q.count;
  }
  bool found = false;
  for (std::size_t i = 0; i < q.count; ++i) {
    if (q.at(i).keycode != keycode || q.at(i).press != press) continue;
    for (std::size_t j = i; j + 1 < q.count; ++j) q.at(j) = q.at(j + 1);
    --q.count;
    found = true;
    break;
  }
  q.pending.store(q.count, std::memory_order_release);
  return found;
}

}  // namespace vl::platform
