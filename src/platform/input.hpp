// Synthetic keyboard input into whatever window has the focus (on X11 through XTest).
// The program speaks Windows virtual-key codes and UTF-16 units here, so what is sent can
// be checked in tests input by input; the backend turns each record into real key events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

namespace vl::platform {

// Virtual keys the program sends.
inline constexpr std::uint16_t kVkBackspace = 0x08;
inline constexpr std::uint16_t kVkEnter = 0x0D;
inline constexpr std::uint16_t kVkShift = 0x10;
inline constexpr std::uint16_t kVkControl = 0x11;
inline constexpr std::uint16_t kVkInsert = 0x2D;
inline constexpr std::uint16_t kVkA = 0x41;
inline constexpr std::uint16_t kVkV = 0x56;

// Flags of one record.
inline constexpr std::uint32_t kKeyUp = 0x2;       // a release; without it a press
inline constexpr std::uint32_t kKeyUnicode = 0x4;  // `unit` carries a UTF-16 unit, `vk` is 0

// The value every synthetic key carries, by which the keyboard hook passes the program's own
// events through. X carries no such field; there the backend reports each key it sends to
// the injected-key observer below instead.
inline constexpr std::uint32_t INJECTED_INPUT_MARKER = 0x564C4B31;  // "VLK1"

// One key event as sent.
struct KeyInput {
  std::uint16_t vk = 0;
  std::uint16_t unit = 0;
  std::uint32_t flags = 0;
  std::uint32_t extra_info = INJECTED_INPUT_MARKER;
  friend bool operator==(const KeyInput&, const KeyInput&) = default;
};

class SyntheticInput {
 public:
  virtual ~SyntheticInput() = default;
  // Sends the records in order as one batch (a surrogate pair always travels within one
  // batch). Blocks until the server has the events; failures are not reported (a target
  // that ignores synthetic input simply receives nothing). Any thread.
  virtual void send_input(std::span<const KeyInput> inputs) = 0;
  // Sends the batches in order, as send_input would one after the other, and gives how many
  // went out, from the first. A backend that prepares keys for what it types (on X,
  // characters outside the keymap go through spare keycodes) sees the whole text at once and
  // prepares it in as few steps as it can. Where it must first wait for the target to read
  // keys already sent, or to take in a change of the keys' meaning, it stops there, sending
  // nothing more, when the target does not show it has (the rest would come out as other
  // characters), and at once when `stop` is requested. Keys it released for the typing go back down either way.
  virtual std::size_t send_batches(std::span<const std::vector<KeyInput>> batches, std::stop_token stop) {
    for (std::size_t i = 0; i < batches.size(); ++i) {
      if (stop.stop_requested()) return i;
      send_input(batches[i]);
    }
    return batches.size();
  }
};

// A hardware key code the program is about to press or release itself.
struct InjectedKey {
  std::uint32_t keycode = 0;
  bool press = true;
};

// The one place where the keyboard hook learns of the program's own key events: the input
// backend calls the observer with every key it is about to send, before sending it, so the
// hook can recognise those events when they come back (X offers no marker on them). The
// hook side installs the observer once; empty means nobody listens. Any thread; the
// observer must not block.
using InjectedKeyObserver = std::function<void(std::span<const InjectedKey> keys)>;

namespace detail {
struct InjectedKeySlot {
  std::mutex mutex;
  std::shared_ptr<InjectedKeyObserver> observer;
};
inline InjectedKeySlot& injected_key_slot() {
  static InjectedKeySlot slot;
  return slot;
}
}  // namespace detail

inline void set_injected_key_observer(InjectedKeyObserver observer) {
  auto& slot = detail::injected_key_slot();
  auto next = observer ? std::make_shared<InjectedKeyObserver>(std::move(observer)) : nullptr;
  std::lock_guard lock(slot.mutex);
  slot.observer.swap(next);
}

// Called by the input backend; does nothing while no observer is installed. The observer
// runs outside the slot's lock.
inline void notify_injected_keys(std::span<const InjectedKey> keys) {
  auto& slot = detail::injected_key_slot();
  std::shared_ptr<InjectedKeyObserver> observer;
  {
    std::lock_guard lock(slot.mutex);
    observer = slot.observer;
  }
  if (observer) (*observer)(keys);
}

}  // namespace vl::platform
