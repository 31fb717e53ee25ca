// The desktop-wide keyboard watch the trigger key rests on. The backend reports every key
// event of the desktop, in Windows virtual-key codes, to a client (the hotkey logic) on the
// hook thread, and keeps the keys that the client wants swallowed from reaching the
// applications. On X11 swallowing is done ahead of the event, by grabs the client asks for
// (wanted_grabs), not by the verdict of the event itself.
//
// The program's own synthetic keys must not count as the user's: the input backend reports
// every key right before sending it (notify_injected_keys in platform/input.hpp, which
// reaches note_injected_keys once a hook runs), and the hook marks the matching events it
// then sees as injected.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/input.hpp"

namespace vl::platform {

// The code of a key that has no virtual-key code.
inline constexpr std::uint32_t kNoVirtualKey = 0xFF;

// One key event as the hook logic sees it. `vk` is a Windows virtual-key code (kNoVirtualKey
// for a key that has none). `injected` is set for events the program sent itself.
// `swallowed_text`: a press the program sent that went to the hook's own grab instead of an
// application (a grab that activated while the key was on its way), as what it would have
// done to the text there: +1 typed a character, -1 erased one, 0 neither.
// `own_key_grabbed`: set for every such press, whatever its text, so keys that must reach a
// window (the paste) can tell that a grab took them on the way.
struct KeyEvent {
  std::uint32_t vk = 0;
  bool press = false;
  bool injected = false;
  int swallowed_text = 0;
  bool own_key_grabbed = false;
};

// The eight modifier keys' virtual-key codes, in the order every modifier array uses: left
// Ctrl, right Ctrl, left Alt, right Alt, left Shift, right Shift, left Win, right Win.
inline constexpr std::array<std::uint32_t, 8> kModifierKeys{0xA2, 0xA3, 0xA4, 0xA5, 0xA0, 0xA1, 0x5B, 0x5C};

// The server's view of the eight modifier keys, in kModifierKeys order.
using ModifierSnapshot = std::array<bool, 8>;

// What the backend keeps from the applications.
struct KeyGrabs {
  struct Combination {
    std::uint32_t vk = 0;
    std::uint32_t modifiers = 0;  // Ctrl 1, Alt 2, Shift 4, Win 8; matched exactly
    bool operator==(const Combination&) const = default;
  };
  std::optional<Combination> combination;  // the trigger combination's key with its modifiers
  bool escape = false;                     // Esc pressed with no modifier
  bool whole_keyboard = false;             // every key (shortcut capture)
  bool operator==(const KeyGrabs&) const = default;
};

// Keys the client believes down and waits to see released (at most two).
struct KeysToVerify {
  std::array<std::uint32_t, 2> vk{};
  std::size_t count = 0;
};

// How the backend fared with the trigger combination's grab.
enum class CombinationGrab : std::uint8_t {
  none,            // no combination is wanted
  held,            // kept from the applications
  held_elsewhere,  // another client holds it: it still triggers, but reaches that client too
  no_key,          // no key of the keyboard's layout gives its code: it cannot trigger
};

// How the client answers one event. Swallow and pass on need no further action on X11
// (the grabs decided it); the guard asks the backend to send its Alt-menu guard keys.
enum class HookVerdict : std::uint8_t { pass_on, swallow, alt_menu_guard };

// Implemented by the hotkey logic; every call comes on the hook thread, one at a time.
class KeyboardHookClient {
 public:
  virtual ~KeyboardHookClient() = default;
  // One key event; must return quickly and without allocating on the pass-on path.
  virtual HookVerdict on_key(const KeyEvent& event) = 0;
  // The grabs wanted now. Asked after every event and whenever the bell rings.
  virtual KeyGrabs wanted_grabs() = 0;
  // Other threads (the engine, the settings) change what should be swallowed while the hook
  // sleeps waiting for the desktop's next key. A running backend hands the client a bell
  // that wakes it to ask wanted_grabs() again, and takes it back (empty) before run()
  // returns. The bell may be rung from any thread, under the client's own lock; it only
  // signals and never calls back.
  virtual void set_grabs_bell(std::function<void()> bell) = 0;
  // The modifier keys as the server holds them, read when the hook starts, after its grabs
  // change and after the focus moves, so a release the hook did not see is not kept.
  virtual void resync_modifiers(const ModifierSnapshot& down) = 0;
  // Asked after every wake of the bell: the keys whose release someone waits for and the
  // client wants checked (none unless a waiter asked). The backend reads the server's own
  // key state and reports each of them that is up there as its release (on_key), so a
  // release the hook never saw cannot keep the keyboard counted as held.
  virtual KeysToVerify keys_to_verify() { return {}; }
  // After each change of the combination's grab: which combination was asked for (none for
  // none) and how its grab went. The same outcome may be reported again after the keyboard
  // mapping changes.
  virtual void combination_grab_changed(std::optional<KeyGrabs::Combination> combination, CombinationGrab outcome) {
    (void)combination;
    (void)outcome;
  }
};

class KeyboardHook {
 public:
  virtual ~KeyboardHook() = default;
  // Runs the hook on the calling thread until stop(). Fails at once, with a reason, when
  // the display or its keyboard extension cannot be used; the client is then never called.
  // A grab another program holds is logged and skipped; the hook keeps running.
  virtual std::expected<void, std::string> run(KeyboardHookClient& client) = 0;
  // Makes run() return soon. Any thread, any time (also before run()).
  virtual void stop() = 0;
};

// Records keys the program is about to send (InjectedKey: the X keycode and the direction),
// so the hook passes them through untouched as the program's own. Call before sending them,
// from any thread; a running hook installs it as the injected-key observer of
// platform/input.hpp, so the input backend reaches it through notify_injected_keys. Each noted key matches one
// later event of the same code and direction; a note no event matches within two seconds
// is forgotten. At most 512 notes are kept; the oldest are dropped beyond that.
void note_injected_keys(std::span<const InjectedKey> keys);

}  // namespace vl::platform
