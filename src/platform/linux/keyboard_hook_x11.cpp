// The X11 keyboard hook: a connection of its own, read on the hook thread.
//
// Seeing keys: XI_RawKeyPress/XI_RawKeyRelease selected on the root window arrive for every
// key whoever has the focus (since XInput 2.1 also during other clients' grabs).
// Swallowing: X cannot hold back an event after the fact, so the keys that must not reach
// the applications are grabbed ahead: the trigger combination (for every NumLock/CapsLock
// variant, or the grab misses), Esc while a dictation runs, the whole keyboard during
// shortcut capture. While one of its own grabs is active the server sends this connection
// core key events and no raw ones, so core events are handled too; the press that
// activates a passive grab comes both ways (same key, same server time) and counts once.
// A grab another program holds fails with BadAccess: logged, the hook goes on.
// Modifiers: re-read from the server (XQueryKeymap) at start, after the grabs change and
// after the active window changes, so a release the hook missed never leaves one down. The
// keys a waiter waits to see released (a held trigger combination, the Esc that cancelled)
// are checked against the same server state when the client asks.
// Caps Lock: XKB toggles the lock on the key whatever grabs it; a Caps Lock trigger puts the
// lock back after its tap.
// Alt-menu guard: applications (Firefox) open their menu bar on a lone Alt tap here too, but
// the application has the Alt release before this hook hears of it, so the verdict comes too
// late to act on: the hook logic sends its guard key while the trigger is still down.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/linux/keyboard_hook_x11.hpp"

namespace vl::platform {
namespace {

// Errors of the hook's own connection are recorded instead of ending the process; others
// go to whichever handler was installed before (GDK's, usually).
std::atomic<Display*> g_hook_display{nullptr};
std::atomic<int> g_hook_error{0};
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* error) {
  if (display == g_hook_display.load()) {
    g_hook_error.store(error->error_code);
    return 0;
  }
  return g_previous_handler ? g_previous_handler(display, error) : 0;
}

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { g_previous_handler = XSetErrorHandler(on_x_error); });
}

constexpr std::uint32_t kVkCapsLock = 0x14;

struct DisplayCloser {
  void operator()(Display* d) const {
    g_hook_display.store(nullptr);
    XCloseDisplay(d);
  }
};

class X11KeyboardHook final : public KeyboardHook {
 public:
  explicit X11KeyboardHook(X11KeyboardHookOptions options)
      : options_(std::move(options)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~X11KeyboardHook() override {
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  std::expected<void, std::string> run(KeyboardHookClient& client) override;
  void stop() override {
    stop_.store(true);
    wake();
  }

 private:
  void wake() {
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  }
  void load_keymap();
  void follow_keymap();
  void resync(KeyboardHookClient& client);
  void handle_key(KeyboardHookClient& client, std::uint32_t keycode, bool press, Time time, bool raw);
  void undo_caps_lock_toggle();
  void verify_held_keys(KeyboardHookClient& client);
  int text_effect(std::uint32_t keycode) const;
  void apply_grabs(KeyboardHookClient& client, const KeyGrabs& wanted);
  CombinationGrab grab_key(std::uint32_t vk, unsigned int modifiers, bool grab);
  unsigned int x_modifiers(std::uint32_t mask) const;

  X11KeyboardHookOptions options_;
  int wake_fd_;
  std::atomic<bool> stop_{false};
  Display* display_ = nullptr;
  Window root_ = 0;
  std::array<std::uint32_t, 256> vk_of_keycode_{};
  unsigned int num_lock_mask_ = Mod2Mask;
  unsigned int alt_mask_ = Mod1Mask;
  unsigned int win_mask_ = Mod4Mask;
  KeyGrabs applied_;
  bool keyboard_grab_failed_logged_ = false;
  struct LastRaw {
    std::uint32_t keycode = 0;
    bool press = false;
    Time time = 0;
  } last_raw_;
};

void X11KeyboardHook::load_keymap() {
  vk_of_keycode_ = keyboard_virtual_keys(display_);
  // Which modifier bits NumLock, Alt and Super sit on in this mapping.
  if (XModifierKeymap* map = XGetModifierMapping(display_)) {
    auto mask_of = [&](KeySym sym, unsigned int fallback) {
      const KeyCode code = XKeysymToKeycode(display_, sym);
      if (code == 0) return fallback;
      for (int mod = 0; mod < 8; ++mod) {
        for (int k = 0; k < map->max_keypermod; ++k) {
          if (map->modifiermap[mod * map->max_keypermod + k] == code) return 1u << mod;
        }
      }
      return fallback;
    };
    num_lock_mask_ = mask_of(XK_Num_Lock, Mod2Mask);
    alt_mask_ = mask_of(XK_Alt_L, Mod1Mask);
    win_mask_ = mask_of(XK_Super_L, Mod4Mask);
    XFreeModifiermap(map);
  }
}

void X11KeyboardHook::follow_keymap() {
  const auto before = vk_of_keycode_;
  load_keymap();
  // The injector remaps a spare keycode for every character it types: take the key grabs
  // again only when a grabbed key moved to other keycodes.
  auto moved = [&](std::uint32_t vk) {
    for (std::size_t code = 0; code < before.size(); ++code) {
      if ((before[code] == vk) != (vk_of_keycode_[code] == vk)) return true;
    }
    return false;
  };
  if ((applied_.combination && moved(applied_.combination->vk)) || (applied_.escape && moved(0x1B))) {
    XUngrabKey(display_, AnyKey, AnyModifier, root_);
    const bool keyboard = applied_.whole_keyboard;
    applied_ = {};
    applied_.whole_keyboard = keyboard;
  }
}

void X11KeyboardHook::resync(KeyboardHookClient& client) {
  char keys[32] = {};
  XQueryKeymap(display_, keys);
  ModifierSnapshot down{};
  for (int code = 0; code < 256; ++code) {
    if (!(keys[code / 8] & (1 << (code % 8)))) continue;
    const auto* it = std::find(kModifierKeys.begin(), kModifierKeys.end(), vk_of_keycode_[code]);
    if (it != kModifierKeys.end()) down[static_cast<std::size_t>(it - kModifierKeys.begin())] = true;
  }
  client.resync_modifiers(down);
}

void X11KeyboardHook::handle_key(KeyboardHookClient& client, std::uint32_t keycode, bool press, Time time,
                                 bool raw) {
  if (raw) {
    last_raw_ = {keycode, press, time};
  } else if (last_raw_.keycode == keycode && last_raw_.press == press && last_raw_.time == time) {
    return;  // the core twin of a raw event already handled (a passive grab activating)
  }
  const bool injected = take_injected_key(keycode, press, std::chrono::steady_clock::now());
  const std::uint32_t vk = keycode < 256 ? vk_of_keycode_[keycode] : kNoVirtualKey;
  // A key of the program's own that comes as a core event went to one of the hook's grabs
  // (the Esc one activating while it was on its way): the window never had it.
  const bool grabbed = injected && press && !raw;
  const int swallowed = grabbed ? text_effect(keycode) : 0;
  // The verdict needs little action here: swallowed keys were grabbed before they came, and
  // the Alt-menu guard went out at the press (see the top of this file).
  const HookVerdict verdict = client.on_key(KeyEvent{vk, press, injected, swallowed, grabbed});
  // The server toggles Caps Lock on the key itself, grabbed or not: a Caps Lock tap that
  // served as the trigger puts the lock back as it was.
  if (vk == kVkCapsLock && !press && !injected && verdict == HookVerdict::swallow) undo_caps_lock_toggle();
}

// What one of the program's own key presses does to a window's text: the injector types a
// character on its key or on a spare pointed at it, a line break as Shift+Return, and
// erases with BackSpace; the empty spare it presses beside a held Alt, the modifiers and the
// paste keys change no text by themselves.
int X11KeyboardHook::text_effect(std::uint32_t keycode) const {
  const KeySym sym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(keycode), 0, 0);
  if (sym == XK_BackSpace) return -1;
  if (sym == XK_Return) return 1;
  if (sym == NoSymbol || IsModifierKey(sym) || IsFunctionKey(sym) || IsMiscFunctionKey(sym) || IsCursorKey(sym) ||
      sym == XK_Escape)
    return 0;
  return 1;
}

// Someone waits for keys the client believes down: each one the server itself has up is
// taken as released, whatever became of its release event.
void X11KeyboardHook::verify_held_keys(KeyboardHookClient& client) {
  const KeysToVerify keys = client.keys_to_verify();
  if (keys.count == 0) return;
  char map[32] = {};
  XQueryKeymap(display_, map);
  for (std::size_t i = 0; i < keys.count && i < keys.vk.size(); ++i) {
    const std::uint32_t vk = keys.vk[i];
    bool down = false;
    for (int code = 0; code < 256 && !down; ++code) {
      down = vk_of_keycode_[code] == vk && (map[code / 8] & (1 << (code % 8)));
    }
    if (down) continue;
    spdlog::warn("win_hook: key 0x{:02X} is up on the X server but its release never reached the hook; "
                 "taking it as released",
                 vk);
    client.on_key(KeyEvent{vk, false, false, 0, false});
  }
}

void X11KeyboardHook::undo_caps_lock_toggle() {
  XkbStateRec state{};
  if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return;
  const bool locked = (state.locked_mods & LockMask) != 0;
  XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, locked ? 0 : LockMask);
  XFlush(display_);
}

unsigned int X11KeyboardHook::x_modifiers(std::uint32_t mask) const {
  unsigned int mods = 0;
  if (mask & 1) mods |= ControlMask;
  if (mask & 2) mods |= alt_mask_;
  if (mask & 4) mods |= ShiftMask;
  if (mask & 8) mods |= win_mask_;
  return mods;
}

// Grabs or releases every keycode of `vk` with `modifiers` under each lock variant.
CombinationGrab X11KeyboardHook::grab_key(std::uint32_t vk, unsigned int modifiers, bool grab) {
  // Keys without a code of their own must never be grabbed together.
  if (vk == kNoVirtualKey) return CombinationGrab::no_key;
  const unsigned int variants[] = {0, LockMask, num_lock_mask_, LockMask | num_lock_mask_};
  g_hook_error.store(0);
  bool any_code = false;
  for (int code = 0; code < 256; ++code) {
    if (vk_of_keycode_[code] != vk) continue;
    any_code = true;
    for (unsigned int variant : variants) {
      if (grab) {
        XGrabKey(display_, code, modifiers | variant, root_, False, GrabModeAsync, GrabModeAsync);
      } else {
        XUngrabKey(display_, code, modifiers | variant, root_);
      }
    }
  }
  XSync(display_, False);
  if (!any_code) return CombinationGrab::no_key;
  return g_hook_error.load() == 0 ? CombinationGrab::held : CombinationGrab::held_elsewhere;
}

void X11KeyboardHook::apply_grabs(KeyboardHookClient& client, const KeyGrabs& wanted) {
  if (applied_.combination != wanted.combination) {
    if (applied_.combination) grab_key(applied_.combination->vk, x_modifiers(applied_.combination->modifiers), false);
    CombinationGrab outcome = CombinationGrab::none;
    if (wanted.combination) {
      outcome = grab_key(wanted.combination->vk, x_modifiers(wanted.combination->modifiers), true);
      if (outcome == CombinationGrab::held_elsewhere) {
        spdlog::warn("win_hook: another program holds the trigger combination (key 0x{:02X}, modifiers {}); "
                     "it still triggers, and reaches that program too",
                     wanted.combination->vk, wanted.combination->modifiers);
      } else if (outcome == CombinationGrab::no_key) {
        spdlog::warn("win_hook: no key of this keyboard gives the trigger combination's key 0x{:02X}",
                     wanted.combination->vk);
      }
    }
    applied_.combination = wanted.combination;
    client.combination_grab_changed(wanted.combination, outcome);
  }
  if (applied_.escape != wanted.escape) {
    if (grab_key(0x1B, 0, wanted.escape) != CombinationGrab::held && wanted.escape) {
      spdlog::warn("win_hook: cannot keep Esc from the applications (another program holds it)");
    }
    applied_.escape = wanted.escape;
  }
  if (applied_.whole_keyboard != wanted.whole_keyboard) {
    if (wanted.whole_keyboard) {
      // May fail while another client (or a held passive grab) has the keyboard: retried
      // at the next look.
      const int status = XGrabKeyboard(display_, root_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
      if (status == GrabSuccess) {
        applied_.whole_keyboard = true;
        keyboard_grab_failed_logged_ = false;
      } else if (!keyboard_grab_failed_logged_) {
        spdlog::warn("win_hook: cannot grab the keyboard for shortcut capture (status {}); retrying", status);
        keyboard_grab_failed_logged_ = true;
      }
    } else {
      XUngrabKeyboard(display_, CurrentTime);
      XSync(display_, False);
      applied_.whole_keyboard = false;
    }
  }
}

std::expected<void, std::string> X11KeyboardHook::run(KeyboardHookClient& client) {
  if (wake_fd_ < 0) return std::unexpected(std::string("cannot create the hook's wake-up descriptor"));
  install_error_handler();
  // From now on the input backend's reports of the keys it sends reach the bookkeeping.
  set_injected_key_observer([](std::span<const InjectedKey> keys) { note_injected_keys(keys); });
  std::unique_ptr<Display, DisplayCloser> display(
      XOpenDisplay(options_.display.empty() ? nullptr : options_.display.c_str()));
  if (!display) return std::unexpected(std::string("cannot open the X display"));
  display_ = display.get();
  g_hook_display.store(display_);
  root_ = DefaultRootWindow(display_);

  int xi_opcode = 0, first_event = 0, first_error = 0;
  if (!XQueryExtension(display_, "XInputExtension", &xi_opcode, &first_event, &first_error)) {
    return std::unexpected(std::string("the X server has no XInput extension"));
  }
  int major = 2, minor = 2;
  if (XIQueryVersion(display_, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
    return std::unexpected(std::string("the X server lacks XInput 2.1"));
  }
  std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> mask_bits{};
  XISetMask(mask_bits.data(), XI_RawKeyPress);
  XISetMask(mask_bits.data(), XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(mask_bits.size()), mask_bits.data()};
  XISelectEvents(display_, root_, &mask, 1);
  XSelectInput(display_, root_, PropertyChangeMask);
  // A held key repeats. Without this the server sends this connection each repeat of a
  // grabbed key as a release and a new press, and a held trigger would stop and start again
  // several times a second; with it, only the repeated presses come, which count as one.
  Bool detectable = False;
  if (!XkbSetDetectableAutoRepeat(display_, True, &detectable) || !detectable) {
    spdlog::warn("win_hook: the X server cannot tell key repeats from releases; hold a trigger combination briefly");
  }
  // Switching the layout group changes no mapping, only the state: the hook hears of it here.
  int xkb_opcode = 0, xkb_event = -1, xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
  if (XkbQueryExtension(display_, &xkb_opcode, &xkb_event, &xkb_error, &xkb_major, &xkb_minor)) {
    XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask, XkbGroupStateMask);
  }
  const Atom active_window = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  load_keymap();
  XSync(display_, False);

  applied_ = {};
  resync(client);
  auto look_at_grabs = [&](bool report) {
    const KeyGrabs wanted = client.wanted_grabs();
    if (wanted != applied_) {
      apply_grabs(client, wanted);
      resync(client);
      report = true;
    }
    if (report && options_.grabs_applied) options_.grabs_applied(applied_);
  };
  // From here the hook sleeps until the desktop or the bell wakes it; the bell is taken
  // back on every way out, because it points at this object.
  client.set_grabs_bell([this] { wake(); });
  struct BellBack {
    KeyboardHookClient& client;
    ~BellBack() { client.set_grabs_bell({}); }
  } bell_back{client};
  look_at_grabs(true);
  spdlog::info("win_hook: listening for the trigger key");

  const int x_fd = ConnectionNumber(display_);
  while (!stop_.load()) {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == GenericEvent && event.xcookie.extension == xi_opcode &&
          XGetEventData(display_, &event.xcookie)) {
        const int type = event.xcookie.evtype;
        if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
          const auto& raw = *static_cast<const XIRawEvent*>(event.xcookie.data);
          handle_key(client, static_cast<std::uint32_t>(raw.detail), type == XI_RawKeyPress, raw.time, true);
        }
        XFreeEventData(display_, &event.xcookie);
        look_at_grabs(false);
      } else if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        if (event.xmapping.request != MappingPointer) follow_keymap();
      } else if (event.type == xkb_event && reinterpret_cast<const XkbEvent&>(event).any.xkb_type == XkbStateNotify) {
        // Another layout (group) is active: its keys have other codes.
        follow_keymap();
      } else if (event.type == KeyPress || event.type == KeyRelease) {
        handle_key(client, event.xkey.keycode, event.type == KeyPress, event.xkey.time, false);
        look_at_grabs(false);
      } else if (event.type == PropertyNotify && event.xproperty.atom == active_window) {
        resync(client);
      }
    }
    verify_held_keys(client);
    look_at_grabs(false);
    XFlush(display_);
    // The round trips just made (the key map, the grabs and their check) read every event
    // that came before their replies into Xlib's queue, where the socket no longer shows
    // them: sleeping now would leave a trigger press pressed just after a grab change (a
    // layout switch, the Esc grab of a start) unheard until some later event came.
    if (XEventsQueued(display_, QueuedAlready) > 0) continue;
    pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = poll(fds, 2, -1);
    if (ready < 0 && errno != EINTR) return std::unexpected(std::string("waiting for X events failed"));
    if (fds[0].revents & (POLLERR | POLLHUP)) return std::unexpected(std::string("the X connection was closed"));
    if (fds[1].revents & POLLIN) {
      std::uint64_t rings = 0;
      [[maybe_unused]] auto n = read(wake_fd_, &rings, sizeof rings);
    }
  }
  if (applied_.whole_keyboard) XUngrabKeyboard(display_, CurrentTime);
  return {};
}

}  // namespace

std::unique_ptr<KeyboardHook> make_x11_keyboard_hook(X11KeyboardHookOptions options) {
  return std::make_unique<X11KeyboardHook>(std::move(options));
}

}  // namespace vl::platform
