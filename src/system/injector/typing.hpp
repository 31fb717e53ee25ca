// The typing primitives and the clipboard paste: backspaces to erase what the program typed,
// Unicode typing, key chords and a paste that gives the user's clipboard back. The input
// sequences are pure functions, so tests check them record by record; the senders block for
// their pauses and report nothing (a target that ignores synthetic input receives nothing).
// Any thread but the keyboard hook's; call with no lock held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace vl::injector {

// A clipboard taken ahead of the paste that follows (prepare_paste); shared by the copies of
// one Desktop. One that no paste used gives the clipboard back when it goes.
struct PreparedPaste {
  std::mutex mutex;
  std::unique_ptr<platform::PasteLease> lease;
  bool terminal = false;
  bool closed = false;  // a paste came: nothing is prepared from now on
  PreparedPaste() = default;
  PreparedPaste(const PreparedPaste&) = delete;
  PreparedPaste& operator=(const PreparedPaste&) = delete;
  ~PreparedPaste() {
    if (lease) lease->restore();
  }
};

// The facilities the injector uses, plus the two things tests replace: the pause and the
// way the clipboard restore runs beside the caller.
struct Desktop {
  std::shared_ptr<platform::SyntheticInput> input;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::FocusQueries> focus;
  std::shared_ptr<platform::Screen> screen;
  std::shared_ptr<platform::SessionLock> session_lock;  // empty: never locked
  // Blocks the calling thread; empty: std::this_thread::sleep_for.
  std::function<void(std::chrono::milliseconds)> pause;
  // Runs the clipboard restore apart from the caller; empty: a detached thread.
  std::function<void(std::function<void()>)> spawn;
  // How long the target has to fetch the pasted text. A paste nobody fetched in that time
  // went nowhere (nothing had the focus, the window closed, or it ignored the keys): the
  // text then stays on the clipboard. A slower application still gets it from there.
  std::chrono::milliseconds fetch_timeout{2000};
  // After the target fetched the text, how long it may still ask for more before the
  // clipboard is restored.
  std::chrono::milliseconds restore_grace{160};
  std::shared_ptr<PreparedPaste> prepared = std::make_shared<PreparedPaste>();
  // The keyboard hook's part in the paste keys, which must reach the window whatever the
  // trigger does: a held trigger combination (or the Esc that cancelled) has the server send
  // every key to the hook's grab instead. Waits until no grab holds the keyboard, at most the
  // given time (true when free); and counts the program's own key presses a grab took so
  // far. Empty: no hook to ask.
  std::function<bool(std::chrono::milliseconds)> wait_keyboard_free;
  std::function<std::uint64_t()> own_keys_grabbed;
};

// The injector's view of the platform bundle.
Desktop desktop_from(const platform::Platform& platform);

// Whether a locker holds the screen now; false without a session lock. Blocks for at most a
// few requests to the display server.
bool screen_locked(Desktop& desktop);

// Pauses of the primitives.
inline constexpr std::chrono::milliseconds kPasteKeyDelay{12};
// The most a paste waits for a target that reads the clipboard's formats at each change
// (LibreOffice) to have read the new ones; it answers within milliseconds when not loaded.
inline constexpr std::chrono::milliseconds kPasteNoticeWait{500};
inline constexpr int kClipboardAttempts = 5;
inline constexpr std::chrono::milliseconds kClipboardRetryPause{8};
// Taking the clipboard for a paste is tried again only while the attempts so far took less
// than this: a refused claim is retried, an owner that does not answer is not waited for
// again.
inline constexpr std::chrono::milliseconds kPasteTakeBudget{100};
// Paste keys a grab took go again once the keyboard is free, this many times in all; each
// time after a wait for the keyboard of at most kPasteKeyboardWait.
inline constexpr int kPasteKeyAttempts = 3;
inline constexpr std::chrono::milliseconds kPasteKeyboardWait{3000};
// How often the wait for the target's fetch looks whether a grab took the keys.
inline constexpr std::chrono::milliseconds kPasteGrabLook{40};

// Input sequences. `erase_inputs(n)`: a Backspace press and release per character.
std::vector<platform::KeyInput> erase_inputs(std::size_t count);
// One batch per character of `text`: CR skipped, LF as Shift+Enter, any other character as
// a press and release per UTF-16 unit (a surrogate pair is one batch of four). Invalid UTF-8
// bytes are typed as U+FFFD.
std::vector<std::vector<platform::KeyInput>> unicode_text_batches(std::string_view text);
// Modifier press, key press, key release, modifier release.
std::vector<platform::KeyInput> chord_inputs(std::uint16_t modifier, std::uint16_t key);

// Senders. Nothing happens without an input backend.
void erase_chars(Desktop& desktop, std::size_t count);
// Gives how many bytes of `text` (valid UTF-8) were typed, from its start: less than all when
// the backend stopped, because `stop` was requested or because the target did not read keys
// it had to read first (what is left would come out as other characters if typed now).
std::size_t type_unicode_text(Desktop& desktop, std::string_view text, std::stop_token stop = {});
void send_chord(Desktop& desktop, std::uint16_t modifier, std::uint16_t key);
void pause_for(Desktop& desktop, std::chrono::milliseconds duration);

// The clipboard's text, trying kClipboardAttempts times; nullopt when it holds none or
// stays busy.
std::optional<std::string> read_clipboard_text(Desktop& desktop);
// Replaces the clipboard's text, trying kClipboardAttempts times; false leaves the
// clipboard as it was.
bool write_clipboard_text(Desktop& desktop, std::string_view text);

// Pastes `text` into the focused window: Shift+Insert in a terminal, else Ctrl+V (sent
// once no grab of the keyboard hook holds the keyboard, and again when one took them), and
// waits up to desktop.fetch_timeout for the target to fetch it. Then the user's clipboard (every
// format, and PRIMARY too for a terminal) comes back, never over something the user copied
// meanwhile. When the clipboard cannot be taken the text is typed instead, except a line
// break into a terminal (typed, it would run the line): that text goes onto the clipboard,
// as does a text whose typing stopped short.
// True when the text reached the target; false when it is left on the clipboard instead.
bool paste_text(Desktop& desktop, std::string_view text, bool terminal);

// Takes the clipboard for the next paste_text of this desktop (as paste_text takes it for a
// terminal or not) while its text is still being made: the user's clipboard is copied now,
// and the paste only puts its text there. Nothing happens once a paste came, when one is
// prepared already, or when the clipboard cannot be taken (the paste then takes it itself).
// Blocks for the copy.
void prepare_paste(Desktop& desktop, bool terminal);

}  // namespace vl::injector
