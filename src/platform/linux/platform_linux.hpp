// The Linux backends of the platform interfaces: XDG base directories, the Secret Service
// (libsecret) for credentials, PulseAudio for the default devices, pthread thread names.
// make_linux_platform() is what the program runs on; the single factories let tests
// reach one backend with their own settings.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_capture.hpp"
#include "platform/platform.hpp"

namespace vl::platform {

struct AccessibilityReaderCommand;  // atspi_reader.hpp

// Reads one environment variable; nullptr when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// Folders from $XDG_CONFIG_HOME, $XDG_DATA_HOME and $TMPDIR, read at each call; a variable
// that is empty or not an absolute path counts as unset. The home folder is $HOME, else the
// user's passwd entry; nullopt when neither exists. The default lookup is ::getenv.
std::shared_ptr<KnownFolders> make_xdg_known_folders(EnvLookup env = {});

struct SecretSettings {
  // Longest a read or a delete waits for the Secret Service.
  std::chrono::milliseconds timeout{3000};
  // Longest a write waits: a write to a locked keyring brings up the desktop's unlock prompt,
  // and the user needs a moment to answer it.
  std::chrono::milliseconds write_timeout{15000};
  // How long the change signals of one burst are gathered before the watcher hears of them.
  std::chrono::milliseconds change_settle{100};
};

// Credentials in the default Secret Service collection, one item per target with the
// attributes target and user; secrets are stored as bytes. Every call talks to the service
// synchronously on the calling thread and gives up after its time-out ("did not answer");
// when no service runs the call fails and nothing is written anywhere. Its watch follows the
// service's change signals on the session bus (secret_service_watch.hpp).
std::shared_ptr<CredentialStore> make_secret_credential_store(SecretSettings settings = {});

struct PulseSettings {
  // Longest a call may wait for the sound server (connecting included).
  std::chrono::milliseconds timeout{1500};
};

// The default source and @DEFAULT_SINK@ of the PulseAudio (or PipeWire) server. The
// microphone's presence is followed on a background connection of its own (events, no
// polling) and answered from memory; a mute opens its own short connection and gives up
// after the time-out: false then, as for any other failure. Never starts a server.
std::shared_ptr<AudioDevices> make_pulse_audio_devices(PulseSettings settings = {});

// Capture from the default PulseAudio source in its own rate and channel count.
std::shared_ptr<AudioCapture> make_pulse_audio_capture(PulseSettings settings = {});

// XTest keys on a private X connection; spare keycodes type what the keymap lacks. Reports
// every key it sends through notify_injected_keys. nullptr without an X server or XTest.
std::shared_ptr<SyntheticInput> make_xtest_input();

// A keycode the XTest backend may point at any character, and the keysym it holds now
// (0, NoSymbol, when it holds none).
struct SpareKey {
  unsigned int keycode = 0;
  unsigned long keysym = 0;
  friend bool operator==(const SpareKey&, const SpareKey&) = default;
};

// The spare keycodes of a keyboard mapping (`per` keysyms for each keycode from
// `min_keycode` on, as the server hands it out): every keycode without a keysym, and every
// keycode in `left_over` (the spares of a backend that ended without emptying them) that
// still holds what the backend puts there, one spare keysym (a Unicode or a Latin-1 one) in
// every column it fills; a left-over keycode the user has remapped since stays theirs.
// Ascending; never keycode 8.
std::vector<SpareKey> choose_spare_keys(std::span<const unsigned long> mapping, int per, int min_keycode,
                                        std::span<const unsigned int> left_over);

// What the clipboard's large answers may cost. Any client on the display may ask for the
// clipboard as often as it likes and then never read: each transfer holds a place until the
// requestor takes its chunks, leaves, or goes quiet.
struct X11ClipboardLimits {
  // Transfers in flight at once; past it the one that waited longest for its reader goes.
  std::size_t max_transfers = 16;
  // A requestor that takes no chunk for this long loses its transfer.
  std::chrono::milliseconds transfer_idle{5000};
};

// The program's own owner of CLIPBOARD and PRIMARY, served by a thread of its own on a
// private X connection; nullptr without an X server.
std::shared_ptr<Clipboard> make_x11_clipboard(X11ClipboardLimits limits = {});

// EWMH for the foreground window, AT-SPI for the focused element through the accessibility
// reader (atspi_reader.hpp): the reader's executable beside the running program's unless
// `reader` names another; nullptr without an X server.
std::shared_ptr<FocusQueries> make_x11_focus_queries();
std::shared_ptr<FocusQueries> make_x11_focus_queries(AccessibilityReaderCommand reader);

// XRandR monitors cut to _NET_WORKAREA, and the pointer; nullptr without an X server.
std::shared_ptr<Screen> make_x11_screen();

struct SessionLockSettings {
  // Longest wait for a lock service's answer; its change signals are followed regardless.
  std::chrono::milliseconds call_timeout{2000};
  // Where logind is asked; empty: the system bus.
  std::string login_bus_address;
};

// The screen lock: a locker holding the pointer and the keyboard with a window over a whole
// monitor (asked of the X server at each call, on a connection of its own), or the screen
// saver service or logind saying the session is locked (followed on a thread of its own from
// the session and system buses; a missing bus or service counts as unlocked). Without an X
// server only the buses count.
std::shared_ptr<SessionLock> make_session_lock(SessionLockSettings settings = {});

// Whether `window` covers one of the monitors whole.
bool covers_a_monitor(Rect window, const std::vector<Rect>& monitors);

// Each monitor cut to the work area; a monitor the work area misses stays whole.
std::vector<Rect> cut_to_work_area(const std::vector<Rect>& monitors, const Rect& work);

// `exe_name` without a final ".exe" or ".EXE" (other letter cases stay).
std::string process_name_from_exe(const std::string& exe_name);

struct AccessibilityStatusSettings {
  // Longest wait for the accessibility bus launcher's answer to one call.
  std::chrono::milliseconds call_timeout{1000};
  // Where the launcher is asked; empty: the session bus.
  std::string bus_address;
};

// The session's accessibility status through the accessibility bus launcher on the session
// bus, never started by these calls (accessibility_status_linux.cpp).
std::shared_ptr<AccessibilityStatus> make_session_accessibility_status(AccessibilityStatusSettings settings = {});

// The real backends, built once at start-up.
Platform make_linux_platform();

// The longest prefix of `name` that fits Linux's 15-byte thread names without cutting a
// UTF-8 sequence.
std::string truncate_thread_name(std::string_view name);

}  // namespace vl::platform
