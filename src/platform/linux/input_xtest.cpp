// Synthetic keys through XTest on a private connection. Virtual keys map to the keymap's
// keys; a character that sits unshifted on a key is typed with that key, any other one
// through a spare keycode (one without keysyms) remapped to it. Spare keycodes are used in
// turn and a mapping stays until its keycode comes round again, so a client that reads the
// keymap late still finds the character; they are emptied again when the backend closes.
// The program usually ends without closing it, and the mappings outlive the process in the
// X server: each backend lists its spares on the root window next to a selection only it
// owns, which the server lets go with the connection, so the next backend takes the spares
// of a backend that is gone back instead of finding every spare keycode taken. (A window
// would not do: the server hands a gone client's window ids to the next client.)
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/platform_linux.hpp"
#include "platform/linux/x11_util.hpp"

namespace vl::platform {

namespace {

KeySym vk_keysym(std::uint16_t vk) {
  switch (vk) {
    case kVkBackspace: return XK_BackSpace;
    case kVkEnter: return XK_Return;
    case kVkShift: return XK_Shift_L;
    case kVkControl: return XK_Control_L;
    case kVkInsert: return XK_Insert;
    default:
      if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
      if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
      return NoSymbol;
  }
}

KeySym char_keysym(char32_t c) {
  if ((c >= 0x20 && c < 0x7F) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 + c;
}

constexpr std::chrono::milliseconds kMinMappingAge{300};

// Root window property: pairs of (selection, keycode), the spare keycodes each backend
// uses, with a selection that backend owns as long as its connection lasts.
constexpr const char* kSpareClaims = "_VOCALITH_SPARE_KEYCODES";

// A selection name of this backend's own.
std::string claim_name(const void* backend) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return "_VOCALITH_SPARES_" + std::to_string(getpid()) + "_" +
         std::to_string(reinterpret_cast<std::uintptr_t>(backend)) + "_" + std::to_string(now);
}

class XTestInput : public SyntheticInput {
 public:
  explicit XTestInput(x11::DisplayPtr display) : display_(std::move(display)) {
    Display* d = display_.get();
    const Window root = DefaultRootWindow(d);
    const Atom claims = x11::atom(d, kSpareClaims);
    XDisplayKeycodes(d, &min_keycode_, &max_keycode_);
    // Nobody else changes the list or the keymap while this backend picks its spares.
    XGrabServer(d);
    std::vector<long> still_claimed;
    std::vector<unsigned int> left_over;
    const auto listed = x11::get_cardinals(d, root, claims);
    for (std::size_t i = 0; i + 1 < listed.size(); i += 2) {
      if (XGetSelectionOwner(d, static_cast<Atom>(listed[i])) != None) {
        still_claimed.insert(still_claimed.end(), {listed[i], listed[i + 1]});
      } else {
        left_over.push_back(static_cast<unsigned int>(listed[i + 1]));
      }
    }
    claim_window_ = XCreateWindow(d, root, -1, -1, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, 0, nullptr);
    const Atom claim = x11::atom(d, claim_name(this).c_str());
    XSetSelectionOwner(d, claim, claim_window_, CurrentTime);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_keycode_), max_keycode_ - min_keycode_ + 1, &per);
    if (map) {
      const std::span<const unsigned long> rows(map, static_cast<std::size_t>(per) * (max_keycode_ - min_keycode_ + 1));
      for (const auto& spare : choose_spare_keys(rows, per, min_keycode_, left_over)) {
        spares_.push_back(static_cast<KeyCode>(spare.keycode));
        spare_syms_.push_back(spare.keysym);
        still_claimed.insert(still_claimed.end(), {static_cast<long>(claim), static_cast<long>(spare.keycode)});
      }
      XFree(map);
    }
    XChangeProperty(d, root, claims, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(still_claimed.data()), static_cast<int>(still_claimed.size()));
    XUngrabServer(d);
    XSync(d, False);
    used_at_.assign(spares_.size(), {});
  }

  ~XTestInput() override {
    std::lock_guard lock(mutex_);
    Display* d = display_.get();
    x11::ErrorTrap trap(d);
    for (KeyCode kc : spares_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, kc, 2, none, 1);
    }
  }

  void send_input(std::span<const KeyInput> inputs) override {
    std::lock_guard lock(mutex_);
    Display* d = display_.get();
    x11::ErrorTrap trap(d);
    std::vector<InjectedKey> keys;
    std::vector<std::pair<KeyCode, bool>> events;
    char16_t high = 0;
    for (const auto& in : inputs) {
      const bool press = (in.flags & kKeyUp) == 0;
      KeyCode kc = 0;
      if (in.flags & kKeyUnicode) {
        char32_t c = in.unit;
        if (c >= 0xD800 && c < 0xDC00) {
          if (press) high = in.unit;
          continue;  // typed with its low half
        }
        if (c >= 0xDC00 && c < 0xE000) {
          if (!high) continue;
          c = 0x10000 + ((high - 0xD800) << 10) + (c - 0xDC00);
          if (!press) high = 0;
        }
        kc = press ? keycode_for_char(d, c) : last_char_keycode_;
      } else {
        const KeySym sym = vk_keysym(in.vk);
        if (sym != NoSymbol) kc = XKeysymToKeycode(d, sym);
      }
      if (!kc) continue;
      keys.push_back({kc, press});
      events.emplace_back(kc, press);
    }
    notify_injected_keys(keys);
    for (auto [kc, press] : events) XTestFakeKeyEvent(d, kc, press ? True : False, CurrentTime);
    XFlush(d);
  }

 private:
  KeyCode keycode_for_char(Display* d, char32_t c) {
    const KeySym sym = char_keysym(c);
    // A spare already holding the character (this backend's, or one a backend that ended
    // left mapped) is typed as it is, and counts as just used: it is not pointed elsewhere
    // while the application may still be reading this key.
    for (std::size_t i = 0; i < spares_.size(); ++i) {
      if (spare_syms_[i] == sym) {
        used_at_[i] = std::chrono::steady_clock::now();
        return last_char_keycode_ = spares_[i];
      }
    }
    const KeyCode kc = XKeysymToKeycode(d, sym);
    if (kc && XkbKeycodeToKeysym(d, kc, 0, 0) == sym) return last_char_keycode_ = kc;
    if (spares_.empty()) {
      if (!no_spares_logged_) spdlog::warn("input: the keymap has no spare keycode; characters outside it are not typed");
      no_spares_logged_ = true;
      return last_char_keycode_ = 0;
    }
    const std::size_t slot = next_spare_++ % spares_.size();
    // A client translates a key with the keymap it fetches when it gets to the event; give
    // it time before this keycode means something else.
    const auto ready = used_at_[slot] + kMinMappingAge;
    if (spare_syms_[slot] != NoSymbol && std::chrono::steady_clock::now() < ready) std::this_thread::sleep_until(ready);
    used_at_[slot] = std::chrono::steady_clock::now();
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(d, spares_[slot], 2, both, 1);
    XSync(d, False);
    spare_syms_[slot] = sym;
    return last_char_keycode_ = spares_[slot];
  }

  std::mutex mutex_;
  x11::DisplayPtr display_;
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  std::vector<KeyCode> spares_;
  std::vector<KeySym> spare_syms_;
  std::vector<std::chrono::steady_clock::time_point> used_at_;  // last typed with, per spare
  std::size_t next_spare_ = 0;
  KeyCode last_char_keycode_ = 0;
  Window claim_window_ = None;
  bool no_spares_logged_ = false;
};

}  // namespace

std::shared_ptr<SyntheticInput> make_xtest_input() {
  auto display = x11::open_display();
  if (!display) return nullptr;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display.get(), &event, &error, &major, &minor)) return nullptr;
  return std::make_shared<XTestInput>(std::move(display));
}

}  // namespace vl::platform
