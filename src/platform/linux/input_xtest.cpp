// Synthetic keys through XTest on a private connection. Virtual keys map to the keymap's
// keys; characters go out as typing_plan.hpp decides: on the key that types them in the
// keyboard's active group, or through spare keycodes (ones without keysyms) pointed at them,
// several in one keymap change. A spare keeps its character until it is needed for another
// one, so a client that reads the keymap late still finds the character; before a spare the
// target may not have read yet is pointed elsewhere, the backend pings the target window
// (_NET_WM_PING is answered in order with the keys before it) and waits for the answer, as
// long as a busy machine keeps the window from it. Keys typed through spares just pointed at
// new characters wait in turn for a window whose process may hear of the keymap change on
// another connection than its keys (Chromium translates keys with GTK's copy of the keymap):
// it is pinged after the change, before the keys. A window that does not answer pings
// (xterm) shows nothing in the X protocol about how far it has read, and its toolkit
// translates a key with the keymap as it is when it gets to the key, not when the key was
// sent: the backend waits until the window's process sleeps in its event loop's wait for
// input, which it does only once it has handled everything queued for it. That process is the
// one the X server names for the window's connection, looked at only when it is the user's
// own on this machine; otherwise (a remote client, another account's, a kernel that does not
// tell) the window gets a while. A window that lets the wait run out (stopped, hung, far
// behind) may still read keys typed through spares it has not yet got to: the run stops
// there and its caller delivers the rest another way, rather than re-point a spare and have
// other characters come out. A stop asked for by the caller (a cancelled dictation) ends any
// wait at once and sends nothing more.
// Spares are emptied again when the backend closes.
// The program usually ends without closing it, and the mappings outlive the process in the
// X server: each backend lists its spares on the root window next to a selection only it
// owns, which the server lets go with the connection, so the next backend takes the spares
// of a backend that is gone back instead of finding every spare keycode taken. (A window
// would not do: the server hands a gone client's window ids to the next client.)
// One spare stays empty: pressed and released while the user holds Alt it is the key with
// no effect that keeps a lone Alt from opening an application's menu bar (the virtual key
// 0xFF).
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gio/gio.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/platform_linux.hpp"
#include "platform/linux/typing_plan.hpp"
#include "platform/linux/x11_util.hpp"

namespace vl::platform {

namespace {

constexpr std::uint16_t kVkNoEffect = 0xFF;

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

// When nothing tells how far a client has read, how long it is given to read keys before
// their spare changes.
constexpr std::chrono::milliseconds kMinMappingAge{300};
// How long a window gets to handle its keys, whether it answers a ping or its process is
// looked at: as long as it keeps running (a busy machine slows it to a crawl), up to
// kReaderLimit since the last keys (and kReaderStall at least from the wait's start), but one
// whose process uses no processor time for kReaderStall (stopped, hung) is taken for not
// reading.
constexpr std::chrono::seconds kReaderLimit{20};
constexpr std::chrono::seconds kReaderStall{3};
// How often the process is looked at.
constexpr std::chrono::milliseconds kIdlePoll{10};
// After the window read its keys, how long fcitx5 gets for the ones the window passed on.
constexpr std::chrono::milliseconds kImSettle{60};

// Root window property: pairs of (selection, keycode), the spare keycodes each backend
// uses, with a selection that backend owns as long as its connection lasts.
constexpr const char* kSpareClaims = "_VOCALITH_SPARE_KEYCODES";

// A selection name of this backend's own.
std::string claim_name(const void* backend) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return "_VOCALITH_SPARES_" + std::to_string(getpid()) + "_" +
         std::to_string(reinterpret_cast<std::uintptr_t>(backend)) + "_" + std::to_string(now);
}

bool is_alt_or_super(KeySym sym) {
  return sym == XK_Alt_L || sym == XK_Alt_R || sym == XK_Meta_L || sym == XK_Meta_R || sym == XK_Super_L ||
         sym == XK_Super_R;
}

bool is_lock_key(KeySym sym) { return sym == XK_Caps_Lock || sym == XK_Num_Lock || sym == XK_Shift_Lock; }

// Whether two host names are one machine's: the same name, or the same up to the domain.
bool same_host(std::string_view a, std::string_view b) {
  const auto first = [](std::string_view s) { return s.substr(0, s.find('.')); };
  a = first(a);
  b = first(b);
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// fcitx5's punctuation turns ASCII punctuation into its full-width form whatever key brings
// it (a Unicode keysym, a shifted key): for such characters fcitx5 is switched to its direct
// state over its D-Bus controller (as fcitx5-remote -c does) and back to active once the
// target has read the keys. Every other input method lets the spares' keysyms through.
class Fcitx5Controller {
 public:
  Fcitx5Controller() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
  ~Fcitx5Controller() {
    if (bus_) g_object_unref(bus_);
  }
  // Whether fcitx5 runs with an input method active for the focused window.
  bool active() {
    GVariant* reply = call("State", G_VARIANT_TYPE("(i)"));
    if (!reply) return false;
    int state = 0;
    g_variant_get(reply, "(i)", &state);
    g_variant_unref(reply);
    return state == 2;
  }
  void set_active(bool active) {
    if (GVariant* reply = call(active ? "Activate" : "Deactivate", nullptr)) g_variant_unref(reply);
  }

 private:
  GVariant* call(const char* method, const GVariantType* reply_type) {
    if (!bus_) return nullptr;
    return g_dbus_connection_call_sync(bus_, "org.fcitx.Fcitx5", "/controller", "org.fcitx.Fcitx.Controller1", method,
                                       nullptr, reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START, 300, nullptr, nullptr);
  }
  GDBusConnection* bus_;
};

bool has_ascii_punctuation(std::span<const KeyToType> keys) {
  return std::any_of(keys.begin(), keys.end(), [](const KeyToType& k) {
    return k.keycode == 0 && k.character < 0x80 && std::ispunct(static_cast<int>(k.character));
  });
}

struct XkbDescFree {
  void operator()(XkbDescPtr desc) const { XkbFreeKeyboard(desc, 0, True); }
};
using XkbDesc = std::unique_ptr<XkbDescRec, XkbDescFree>;

class XTestInput : public SyntheticInput {
 public:
  explicit XTestInput(x11::DisplayPtr display) : display_(std::move(display)) {
    Display* d = display_.get();
    root_ = DefaultRootWindow(d);
    const Atom claims = x11::atom(d, kSpareClaims);
    XDisplayKeycodes(d, &min_keycode_, &max_keycode_);
    // Nobody else changes the list or the keymap while this backend picks its spares.
    XGrabServer(d);
    std::vector<long> still_claimed;
    std::vector<unsigned int> left_over;
    const auto listed = x11::get_cardinals(d, root_, claims);
    for (std::size_t i = 0; i + 1 < listed.size(); i += 2) {
      if (XGetSelectionOwner(d, static_cast<Atom>(listed[i])) != None) {
        still_claimed.insert(still_claimed.end(), {listed[i], listed[i + 1]});
      } else {
        left_over.push_back(static_cast<unsigned int>(listed[i + 1]));
      }
    }
    claim_window_ = XCreateWindow(d, root_, -1, -1, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, 0, nullptr);
    const Atom claim = x11::atom(d, claim_name(this).c_str());
    XSetSelectionOwner(d, claim, claim_window_, CurrentTime);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_keycode_), max_keycode_ - min_keycode_ + 1, &per);
    if (map) {
      const std::span<const unsigned long> rows(map, static_cast<std::size_t>(per) * (max_keycode_ - min_keycode_ + 1));
      for (const auto& spare : choose_spare_keys(rows, per, min_keycode_, left_over)) {
        if (guard_keycode_ == 0 && spare.keysym == 0) {
          guard_keycode_ = spare.keycode;
        } else {
          spares_.push_back(SpareSlot{.keycode = spare.keycode, .keysym = spare.keysym});
        }
        still_claimed.insert(still_claimed.end(), {static_cast<long>(claim), static_cast<long>(spare.keycode)});
      }
      XFree(map);
    }
    XChangeProperty(d, root_, claims, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(still_claimed.data()), static_cast<int>(still_claimed.size()));
    XUngrabServer(d);
    XSync(d, False);
    xtest_keyboard_ = open_xtest_keyboard(d);
    wm_protocols_ = x11::atom(d, "WM_PROTOCOLS");
    wm_ping_ = x11::atom(d, "_NET_WM_PING");
    server_knows_pids_ = server_shares_pids(d);
    host_ = host_name();
    active_window_ = x11::atom(d, "_NET_ACTIVE_WINDOW");
    xim_servers_ = x11::atom(d, "XIM_SERVERS");
  }

  ~XTestInput() override {
    std::lock_guard lock(mutex_);
    Display* d = display_.get();
    x11::ErrorTrap trap(d);
    // One change for them all: every client, the window manager included, reloads its keymap
    // at each change it hears of, and some (Openbox) take tens of milliseconds of CPU for it.
    std::vector<std::pair<unsigned int, unsigned long>> emptied;
    for (const auto& spare : spares_) {
      if (spare.keysym != NoSymbol) emptied.emplace_back(spare.keycode, NoSymbol);
    }
    if (!emptied.empty()) remap(d, emptied);
    if (xtest_keyboard_) XCloseDevice(d, xtest_keyboard_);
  }

  void send_input(std::span<const KeyInput> inputs) override {
    const std::vector<KeyInput> batch(inputs.begin(), inputs.end());
    send_batches({&batch, 1}, {});
  }

  std::size_t send_batches(std::span<const std::vector<KeyInput>> batches, std::stop_token stop) override {
    std::lock_guard lock(mutex_);
    Display* d = display_.get();
    x11::ErrorTrap trap(d);
    std::vector<std::size_t> batch_of;
    const auto keys = decode(d, batches, batch_of);
    if (keys.empty()) return batches.size();
    // Keys alone (a chord, backspaces) need only the modifiers the user holds, and the key
    // with no effect by itself needs nothing: the keymap, the input method and their round
    // trips to the server are asked for only when there are characters to place. (The guard
    // goes out while the user holds the trigger, and a stop should not wait for more.)
    const bool characters = std::any_of(keys.begin(), keys.end(), [](const KeyToType& k) { return k.keycode == 0; });
    const bool only_guard = guard_keycode_ != 0 && std::all_of(keys.begin(), keys.end(), [&](const KeyToType& k) {
      return k.keycode == guard_keycode_;
    });
    std::vector<unsigned long> typed_now;
    std::vector<HeldModifier> held;
    bool input_method = false;
    if (!only_guard) {
      const unsigned int parts = characters ? XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask : XkbModifierMapMask;
      const XkbDesc desc(XkbGetMap(d, parts, XkbUseCoreKbd));
      if (!desc) return 0;
      if (characters) {
        follow_keymap(desc.get());
        typed_now = keys_typed_now(d, desc.get());
        input_method = input_method_runs(d);
      }
      held = held_modifiers(d, desc.get());
    }
    reader_late_ = false;
    keymap_apart_window_ = None;
    through_input_method_ = input_method;
    stop_ = stop;
    eventfd_t left_over = 0;
    if (wake_) eventfd_read(wake_.get(), &left_over);  // an earlier run's stop
    const std::stop_callback wake(stop, [fd = wake_.get()] {
      if (fd >= 0) eventfd_write(fd, 1);
    });
    const bool fcitx_paused = input_method && has_ascii_punctuation(keys) && fcitx_.active();
    if (fcitx_paused) fcitx_.set_active(false);
    const TypingPlanInput plan{
        .keys = keys,
        .keymap_keycode = [&](unsigned long sym) -> unsigned int {
          const auto it = std::find(typed_now.begin(), typed_now.end(), sym);
          return it == typed_now.end() ? 0 : static_cast<unsigned int>(it - typed_now.begin());
        },
        .input_method = input_method,
        .held = held,
        .guard_keycode = guard_keycode_,
        .now = TypingClock::now(),
    };
    // The spares follow the steps as they go out: a run that stops early leaves them as the
    // server holds them.
    auto planned = spares_;
    const auto steps = plan_typing(plan, planned);
    std::size_t sent = batches.size();
    // Stops the run before step `i`: the held modifiers go back down once a step has released them.
    const auto stop_before = [&](std::size_t i) {
      if (i == 0) return std::size_t{0};
      const auto& last = steps.back().keys;
      send_keys(d, std::span(last).last(steps.back().restore));
      return batch_of[steps[i].first_key];
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const auto& step = steps[i];
      if (stop.stop_requested() || (step.wait_for_reader && !wait_for_reader(d))) {
        sent = stop_before(i);
        break;
      }
      if (!step.remap.empty()) {
        remap(d, step.remap);
        if (!wait_for_keymap(d)) {
          // The spares hold their new characters; none of the step's keys went out.
          record_step({.wait_for_reader = step.wait_for_reader, .remap = step.remap}, spares_, last_keys_at_);
          sent = stop_before(i);
          break;
        }
      }
      send_keys(d, step.keys);
      record_step(step, spares_, last_keys_at_);
    }
    if (fcitx_paused) {
      // The window passes its keys on to fcitx5 after handling them itself: give fcitx5 a
      // moment more before it composes again (none when the run was stopped).
      if (reader_late_ || !wait_for_reader(d)) pause_until(last_keys_at_ + kMinMappingAge);
      pause_until(TypingClock::now() + kImSettle);
      fcitx_.set_active(true);
    }
    stop_ = {};
    return sent;
  }

 private:
  void send_keys(Display* d, std::span<const std::pair<unsigned int, bool>> keys) {
    std::vector<InjectedKey> notes;
    notes.reserve(keys.size());
    for (auto [keycode, press] : keys) notes.push_back({keycode, press});
    notify_injected_keys(notes);
    for (auto [keycode, press] : keys) XTestFakeKeyEvent(d, keycode, press ? True : False, CurrentTime);
    XFlush(d);
    last_keys_at_ = TypingClock::now();
  }

  // The runs' keys: virtual keys resolved to keycodes, characters (surrogate pairs joined)
  // left to the plan; `batch_of` gets the batch of each key.
  std::vector<KeyToType> decode(Display* d, std::span<const std::vector<KeyInput>> batches,
                                std::vector<std::size_t>& batch_of) {
    std::vector<KeyToType> keys;
    for (std::size_t b = 0; b < batches.size(); ++b) {
      const auto& batch = batches[b];
      char16_t high = 0;
      for (const auto& in : batch) {
        const bool press = (in.flags & kKeyUp) == 0;
        if (!(in.flags & kKeyUnicode)) {
          unsigned int keycode = 0;
          if (in.vk == kVkNoEffect) {
            keycode = guard_keycode_;
          } else if (const KeySym sym = vk_keysym(in.vk); sym != NoSymbol) {
            keycode = XKeysymToKeycode(d, sym);
          }
          if (keycode) {
            keys.push_back({.keycode = keycode, .press = press});
            batch_of.push_back(b);
          }
          continue;
        }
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
        keys.push_back({.character = c, .press = press});
        batch_of.push_back(b);
      }
    }
    return keys;
  }

  // A new keymap (the user chose another layout) empties the spares or gives their keys to
  // the layout: what a spare holds is read back each time, and a spare the layout now uses
  // is given up.
  void follow_keymap(XkbDescPtr desc) {
    std::erase_if(spares_, [&](SpareSlot& spare) {
      const int keycode = static_cast<int>(spare.keycode);
      const unsigned long held = XkbKeyNumSyms(desc, keycode) > 0 ? XkbKeySymEntry(desc, keycode, 0, 0) : 0;
      if (held == spare.keysym) return false;
      if (held != 0 && held != NoSymbol) return true;
      spare.keysym = 0;
      return false;
    });
  }

  // What each key types now, in the active group with the locked and latched modifiers
  // (held ones are released for the typing). Spares and the guard count as typing nothing:
  // the plan keeps track of them itself.
  std::vector<unsigned long> keys_typed_now(Display* d, XkbDescPtr desc) {
    std::vector<unsigned long> out(static_cast<std::size_t>(max_keycode_) + 1, 0);
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return out;
    const unsigned int core_state = XkbBuildCoreState(state.locked_mods | state.latched_mods, state.group);
    for (int keycode = min_keycode_; keycode <= max_keycode_; ++keycode) {
      if (static_cast<unsigned int>(keycode) == guard_keycode_ ||
          std::any_of(spares_.begin(), spares_.end(), [&](const SpareSlot& s) { return s.keycode == static_cast<unsigned int>(keycode); })) {
        continue;
      }
      KeySym sym = NoSymbol;
      unsigned int mods = 0;
      if (XkbTranslateKeyCode(desc, static_cast<KeyCode>(keycode), core_state, &mods, &sym)) out[keycode] = sym;
    }
    return out;
  }

  std::vector<HeldModifier> held_modifiers(Display* d, XkbDescPtr desc) {
    std::vector<HeldModifier> held;
    char down[32] = {};
    XQueryKeymap(d, down);
    std::array<char, 32> synthetic{};
    bool synthetic_known = false;
    for (int keycode = min_keycode_; keycode <= max_keycode_ && keycode < 256; ++keycode) {
      if (!(down[keycode / 8] & (1 << (keycode % 8))) || !desc->map || !desc->map->modmap[keycode]) continue;
      const KeySym sym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(keycode), 0, 0);
      if (is_lock_key(sym)) continue;
      if (!synthetic_known) {
        synthetic = synthetic_keys_down(d);
        synthetic_known = true;
      }
      held.push_back({.keycode = static_cast<unsigned int>(keycode),
                      .synthetic_down = (synthetic[keycode / 8] & (1 << (keycode % 8))) != 0,
                      .alt_or_super = is_alt_or_super(sym)});
    }
    return held;
  }

  // The keys the XTest keyboard itself holds down (XInput 1 state of that device).
  std::array<char, 32> synthetic_keys_down(Display* d) {
    std::array<char, 32> out{};
    if (!xtest_keyboard_) return out;
    XDeviceState* state = XQueryDeviceState(d, xtest_keyboard_);
    if (!state) return out;
    auto* cls = state->data;
    for (int i = 0; i < state->num_classes; ++i) {
      if (cls->c_class == KeyClass) {
        const auto* keys = reinterpret_cast<XKeyState*>(cls);
        std::memcpy(out.data(), keys->keys, out.size());
      }
      cls = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(cls) + cls->length);
    }
    XFreeDeviceState(state);
    return out;
  }

  static XDevice* open_xtest_keyboard(Display* d) {
    int count = 0;
    XDeviceInfo* devices = XListInputDevices(d, &count);
    if (!devices) return nullptr;
    XDevice* device = nullptr;
    for (int i = 0; i < count && !device; ++i) {
      if (devices[i].name && std::strcmp(devices[i].name, "Virtual core XTEST keyboard") == 0) {
        x11::ErrorTrap trap(d);
        device = XOpenDevice(d, devices[i].id);
        if (trap.failed()) device = nullptr;
      }
    }
    XFreeDeviceList(devices);
    return device;
  }

  // An input method is running when one is registered as an XIM server: fcitx5 and IBus
  // register there whichever way their clients reach them.
  bool input_method_runs(Display* d) {
    const auto prop = x11::get_property(d, root_, xim_servers_, 4096);
    if (!prop || prop->format != 32) return false;
    const auto* atoms = reinterpret_cast<const long*>(prop->data.data());
    for (std::size_t i = 0; i < prop->items; ++i) {
      if (XGetSelectionOwner(d, static_cast<Atom>(atoms[i])) != None) return true;
    }
    return false;
  }

  // Points the spares at their characters in one keymap change, each a one-level key with a
  // single group, which types its character whatever group or modifier is active; a spare
  // pointed at NoSymbol is left with no keysym at all.
  void remap(Display* d, const std::vector<std::pair<unsigned int, unsigned long>>& changes) {
    const XkbDesc desc(XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    if (!desc || !desc->map) return;
    unsigned int low = 255, high = 0;
    for (auto [keycode, sym] : changes) {
      const int width = sym == NoSymbol ? 0 : 1;
      KeySym* syms = XkbResizeKeySyms(desc.get(), static_cast<int>(keycode), width);
      if (!syms) return;
      if (width) syms[0] = sym;
      auto& key = desc->map->key_sym_map[keycode];
      key.kt_index[0] = XkbOneLevelIndex;
      key.group_info = XkbSetNumGroups(0, width);
      key.width = static_cast<unsigned char>(width);
      low = std::min(low, keycode);
      high = std::max(high, keycode);
    }
    XkbMapChangesRec request{};
    request.changed = XkbKeySymsMask;
    request.first_key_sym = static_cast<KeyCode>(low);
    request.num_key_syms = static_cast<unsigned char>(high - low + 1);
    XkbChangeMap(d, desc.get(), &request);
  }

  // Waits until the target has read every key sent so far: a ping to the active window comes
  // back once its client has handled the events before it; a window that does not take
  // pings has read them once its process waits for input (unless an input method, another
  // process, has them first). Where neither can tell, the target gets kMinMappingAge since
  // the last keys. False when the target did not show it in time, or the run was stopped.
  bool wait_for_reader(Display* d) {
    if (stop_.stop_requested()) return false;
    const auto active = x11::get_cardinal(d, root_, active_window_);
    const Window target = active ? static_cast<Window>(*active) : None;
    if (target != None) {
      auto process = window_process(d, target);
      const auto deadline = std::max(last_keys_at_ + kReaderLimit, TypingClock::now() + kReaderStall);
      switch (ping_window(d, target, process ? &*process : nullptr, deadline)) {
        case Ping::answered:
          return true;
        case Ping::unanswered:
          return given_up("the target window did not answer a ping in time");
        case Ping::not_taken:
          if (!process || through_input_method_) break;
          switch (process_handled_keys(d, *process, deadline)) {
            case Reading::done:
              return true;
            case Reading::behind:
              return given_up("the target window's process did not get through its keys");
            case Reading::unknown:
              break;
          }
          break;
      }
    }
    return pause_until(last_keys_at_ + kMinMappingAge);
  }

  // Waits until the target has taken in the keymap change just made, before the keys that need
  // it go out. A client that hears of keymap changes on the connection its keys come on meets
  // the change before the keys. Chromium does not: it turns a key into its character with
  // GTK's copy of the keymap, which GTK reloads when its own connection hears of the change,
  // and its main loop may hand Chromium the first key after a change before GTK has read of
  // the change, so that key comes out as the character its spare held before (or as nothing).
  // A ping sent after the change comes back once the window's main loop has been round since
  // the change reached both connections. The wait is left out for a window whose process
  // holds one connection only: it would hold up every run by the time the window takes to
  // reload its keymap. False when the window did not answer in time, or the run was stopped.
  bool wait_for_keymap(Display* d) {
    if (stop_.stop_requested()) return false;
    const auto active = x11::get_cardinal(d, root_, active_window_);
    const Window target = active ? static_cast<Window>(*active) : None;
    if (target == None) return true;
    if (target != keymap_apart_window_) {
      keymap_apart_window_ = target;
      keymap_apart_ = keymap_read_apart(d, target);
    }
    if (!keymap_apart_) return true;
    auto process = window_process(d, target);
    const auto deadline = std::max(last_keys_at_ + kReaderLimit, TypingClock::now() + kReaderStall);
    switch (ping_window(d, target, process ? &*process : nullptr, deadline)) {
      case Ping::answered:
      case Ping::not_taken:
        return true;
      case Ping::unanswered:
        return given_up("the target window did not answer a ping in time");
    }
    return true;
  }

  // Whether a window's process may hear of keymap changes on another connection than the
  // window's own: it holds more than one, or the server cannot tell which process it is.
  bool keymap_read_apart(Display* d, Window window) {
    const auto pid = server_knows_pids_ ? client_pid(d, window) : std::nullopt;
    if (!pid) return true;
    XResClientIdSpec every{.client = None, .mask = XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(d, 1, &every, &count, &ids) != Success) return true;
    int connections = 0;
    for (long i = 0; i < count; ++i) connections += XResGetClientPid(&ids[i]) == *pid;
    if (ids) XResClientIdsDestroy(count, ids);
    return connections != 1;
  }

  bool given_up(const char* what) {
    if (stop_.stop_requested()) return false;  // stopped, not late
    reader_late_ = true;
    spdlog::warn("typing: {}; what is left is not typed", what);
    return false;
  }

  // Sleeps until `until`; false, at once, when the run is stopped.
  bool pause_until(TypingClock::time_point until) {
    while (!stop_.stop_requested()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - TypingClock::now());
      if (left <= std::chrono::milliseconds::zero()) return true;
      if (!wake_) left = std::min<std::chrono::milliseconds>(left, kIdlePoll);
      pollfd fd{wake_.get(), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left.count()));
    }
    return false;
  }

  // Whether the X server knows its clients' pids as this process sees them: it tells this
  // connection's own pid (the server runs on this machine, in this pid namespace).
  bool server_shares_pids(Display* d) {
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XResQueryExtension(d, &event, &error) || !XResQueryVersion(d, &major, &minor)) return false;
    if (major < 1 || (major == 1 && minor < 2)) return false;
    return client_pid(d, claim_window_) == getpid();
  }

  // The pid the X server knows for the client that made a resource; none for a client it
  // cannot tell (a remote one).
  static std::optional<pid_t> client_pid(Display* d, XID resource) {
    XResClientIdSpec spec{.client = resource, .mask = XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    std::optional<pid_t> pid;
    if (XResQueryClientIds(d, 1, &spec, &count, &ids) != Success) return pid;
    for (long i = 0; i < count; ++i) {
      if (const pid_t p = XResGetClientPid(&ids[i]); p > 0) pid = p;
    }
    if (ids) XResClientIdsDestroy(count, ids);
    return pid;
  }

  // The process behind a window: the one the X server knows the window's own client by (its
  // _NET_WM_PID is only a claim, which any client may set). Taken when the server sees pids
  // as this process does, the user's own process holds the connection, and the client says
  // it runs on this machine: a client on another one reaches the server through a local
  // proxy (ssh's forwarding), whose process tells nothing of how far the client has read.
  std::optional<OwnProcess> window_process(Display* d, Window window) {
    if (!server_knows_pids_) return std::nullopt;
    if (const auto machine = x11::get_text(d, window, XA_WM_CLIENT_MACHINE); machine && !same_host(*machine, host_)) {
      return std::nullopt;
    }
    const auto pid = client_pid(d, window);
    if (!pid) return std::nullopt;
    return OwnProcess::open(*pid);
  }

  enum class Reading { done, behind, unknown };

  // Whether the window's process got through its keys before `deadline`, or stalled first.
  Reading process_handled_keys(Display* d, const OwnProcess& process, TypingClock::time_point deadline) {
    // The first round trip: the server has turned the keys into events. The second: it has
    // also written them out, as it writes every client's output before it reads on.
    XSync(d, False);
    XSync(d, False);
    ProcessProgress progress(kReaderStall, TypingClock::now());
    while (TypingClock::now() < deadline) {
      const auto waits = waits_for_input(process.threads());
      if (!waits) return Reading::unknown;  // gone, or the kernel does not tell
      if (*waits) return Reading::done;
      if (!progress.goes_on(process.read("stat"), TypingClock::now())) break;
      if (!pause_until(TypingClock::now() + kIdlePoll)) break;
    }
    return Reading::behind;
  }

  enum class Ping { answered, unanswered, not_taken };

  // Pings a window that takes pings and waits for the answer, up to `deadline`, until
  // `process` (the window's, when known) has stalled, or until the run is stopped.
  Ping ping_window(Display* d, Window target, const OwnProcess* process, TypingClock::time_point deadline) {
    Atom* protocols = nullptr;
    int count = 0;
    bool pings = false;
    if (XGetWMProtocols(d, target, &protocols, &count)) {
      pings = std::find(protocols, protocols + count, wm_ping_) != protocols + count;
      XFree(protocols);
    }
    if (!pings) return Ping::not_taken;
    // The answer is sent to the root with a mask each toolkit picks: GTK's reaches those who
    // select SubstructureNotify, Qt's only those who select StructureNotify (or redirect the
    // root's substructure, as the window manager alone may).
    XSelectInput(d, root_, StructureNotifyMask | SubstructureNotifyMask);
    const long token = static_cast<long>(++ping_serial_ & 0x7FFFFFFF);
    XEvent ping{};
    ping.xclient.type = ClientMessage;
    ping.xclient.window = target;
    ping.xclient.message_type = wm_protocols_;
    ping.xclient.format = 32;
    ping.xclient.data.l[0] = static_cast<long>(wm_ping_);
    ping.xclient.data.l[1] = token;
    ping.xclient.data.l[2] = static_cast<long>(target);
    XSendEvent(d, target, False, NoEventMask, &ping);
    XFlush(d);
    ProcessProgress progress(kReaderStall, TypingClock::now());
    bool answered = false;
    while (!answered) {
      while (!answered && XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        answered = event.type == ClientMessage && event.xclient.message_type == wm_protocols_ &&
                   static_cast<Atom>(event.xclient.data.l[0]) == wm_ping_ && event.xclient.data.l[1] == token;
      }
      const auto now = TypingClock::now();
      if (answered || stop_.stop_requested() || now >= deadline ||
          (process && !progress.goes_on(process->read("stat"), now))) {
        break;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      if (process || !wake_) left = std::min<std::chrono::milliseconds>(left, kIdlePoll);
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      poll(fds, 2, static_cast<int>(left.count()));
    }
    XSelectInput(d, root_, NoEventMask);
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
    }
    return answered ? Ping::answered : Ping::unanswered;
  }

  std::mutex mutex_;
  x11::DisplayPtr display_;
  Window root_ = None;
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  std::vector<SpareSlot> spares_;
  unsigned int guard_keycode_ = 0;
  XDevice* xtest_keyboard_ = nullptr;
  Atom wm_protocols_ = None;
  Atom wm_ping_ = None;
  Atom active_window_ = None;
  Atom xim_servers_ = None;
  std::uint64_t ping_serial_ = 0;
  bool server_knows_pids_ = false;  // XRes tells pids this process can look up in /proc
  std::string host_;                // this machine's name
  TypingClock::time_point last_keys_at_{};
  Window claim_window_ = None;
  Fcitx5Controller fcitx_;
  bool reader_late_ = false;  // this run's target let a wait for its reading run out
  bool through_input_method_ = false;  // this run's keys go through an input method
  Window keymap_apart_window_ = None;  // this run's target, once looked at by keymap_read_apart
  bool keymap_apart_ = true;
  std::stop_token stop_;               // this run's
  UniqueFd wake_{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};  // readable once the run's stop came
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
