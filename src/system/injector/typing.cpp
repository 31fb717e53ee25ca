#include "system/injector/typing.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <thread>

#include "common/text.hpp"

namespace vl::injector {

using platform::KeyInput;
using platform::kKeyUnicode;
using platform::kKeyUp;

Desktop desktop_from(const platform::Platform& platform) {
  Desktop desktop;
  desktop.input = platform.input;
  desktop.clipboard = platform.clipboard;
  desktop.focus = platform.focus;
  desktop.screen = platform.screen;
  desktop.session_lock = platform.session_lock;
  return desktop;
}

bool screen_locked(Desktop& desktop) { return desktop.session_lock && desktop.session_lock->locked(); }

std::vector<KeyInput> erase_inputs(std::size_t count) {
  std::vector<KeyInput> out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({.vk = platform::kVkBackspace});
    out.push_back({.vk = platform::kVkBackspace, .flags = kKeyUp});
  }
  return out;
}

std::vector<KeyInput> chord_inputs(std::uint16_t modifier, std::uint16_t key) {
  return {{.vk = modifier}, {.vk = key}, {.vk = key, .flags = kKeyUp}, {.vk = modifier, .flags = kKeyUp}};
}

std::vector<std::vector<KeyInput>> unicode_text_batches(std::string_view text) {
  std::vector<std::vector<KeyInput>> out;
  for (char32_t c : polish::to_code_points(text)) {
    if (c == U'\r') continue;
    if (c == U'\n') {
      out.push_back(chord_inputs(platform::kVkShift, platform::kVkEnter));
      continue;
    }
    std::vector<KeyInput> batch;
    auto add = [&batch](std::uint16_t unit) {
      batch.push_back({.unit = unit, .flags = kKeyUnicode});
      batch.push_back({.unit = unit, .flags = kKeyUnicode | kKeyUp});
    };
    if (c >= 0x10000) {
      const char32_t v = c - 0x10000;
      add(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      add(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      add(static_cast<std::uint16_t>(c));
    }
    out.push_back(std::move(batch));
  }
  return out;
}

void pause_for(Desktop& desktop, std::chrono::milliseconds duration) {
  if (desktop.pause) {
    desktop.pause(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

void erase_chars(Desktop& desktop, std::size_t count) {
  if (count == 0 || !desktop.input) return;
  auto inputs = erase_inputs(count);
  desktop.input->send_input(inputs);
}

std::size_t type_unicode_text(Desktop& desktop, std::string_view text, std::stop_token stop) {
  if (!desktop.input) return 0;
  const auto batches = unicode_text_batches(text);
  const std::size_t sent = batches.empty() ? 0 : desktop.input->send_batches(batches, stop);
  if (sent == batches.size()) return text.size();
  // One batch per character but CR: the bytes of the characters before batch `sent`.
  std::size_t bytes = 0, batch = 0;
  for (char32_t c : polish::to_code_points(text)) {
    if (c != U'\r' && batch++ == sent) break;
    bytes += polish::to_utf8(c).size();
  }
  return bytes;
}

void send_chord(Desktop& desktop, std::uint16_t modifier, std::uint16_t key) {
  if (!desktop.input) return;
  auto inputs = chord_inputs(modifier, key);
  desktop.input->send_input(inputs);
}

std::optional<std::string> read_clipboard_text(Desktop& desktop) {
  if (!desktop.clipboard) return std::nullopt;
  for (int attempt = 0; attempt < kClipboardAttempts; ++attempt) {
    if (auto text = desktop.clipboard->read_text()) {
      if (text->empty()) return std::nullopt;
      return std::move(*text);
    }
    pause_for(desktop, kClipboardRetryPause);
  }
  return std::nullopt;
}

bool write_clipboard_text(Desktop& desktop, std::string_view text) {
  if (!desktop.clipboard) return false;
  for (int attempt = 0; attempt < kClipboardAttempts; ++attempt) {
    if (desktop.clipboard->write_text(text)) return true;
    pause_for(desktop, kClipboardRetryPause);
  }
  return false;
}

namespace {

// The paste keys, and the wait for the target's fetch. A trigger tap landing on the paste
// would have the keys go to the hook's grab: they go when the keyboard is free, and again
// when a grab took them all the same (the key went down between the look and the keys).
bool send_paste_keys(Desktop& desktop, platform::PasteLease& lease, bool terminal) {
  for (int attempt = 0; attempt < kPasteKeyAttempts; ++attempt) {
    if (desktop.wait_keyboard_free) desktop.wait_keyboard_free(kPasteKeyboardWait);
    const std::uint64_t grabbed = desktop.own_keys_grabbed ? desktop.own_keys_grabbed() : 0;
    if (terminal) {
      send_chord(desktop, platform::kVkShift, platform::kVkInsert);
    } else {
      send_chord(desktop, platform::kVkControl, platform::kVkV);
    }
    if (!desktop.own_keys_grabbed) return lease.wait_until_fetched(desktop.fetch_timeout);
    const auto deadline = std::chrono::steady_clock::now() + desktop.fetch_timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) return false;
      if (lease.wait_until_fetched(std::min(left, kPasteGrabLook))) return true;
      if (desktop.own_keys_grabbed() != grabbed) break;
    }
    spdlog::warn("paste: the paste keys went to the keyboard hook's grab, not the window{}",
                 attempt + 1 < kPasteKeyAttempts ? "; sending them again" : "");
  }
  return false;
}

}  // namespace

bool paste_text(Desktop& desktop, std::string_view text, bool terminal) {
  if (!desktop.clipboard) return type_unicode_text(desktop, text) == text.size();
  // The lease keeps the user's clipboard (every format) until the target has fetched the
  // text; without a lease the text is typed, so the clipboard is never lost.
  std::unique_ptr<platform::PasteLease> lease;
  {
    // Waits for a preparation still under way: its copy is further along than a new one.
    std::lock_guard lock(desktop.prepared->mutex);
    desktop.prepared->closed = true;
    if (desktop.prepared->terminal == terminal) lease = std::move(desktop.prepared->lease);
  }
  if (lease && !lease->offer_text(text)) {
    lease->restore();  // the user copied something since: that stays, the paste starts afresh
    lease.reset();
  }
  const auto start = std::chrono::steady_clock::now();
  for (int attempt = 0; attempt < kClipboardAttempts && !lease; ++attempt) {
    if (auto taken = desktop.clipboard->begin_paste(text, terminal)) {
      lease = std::move(*taken);
    } else if (std::chrono::steady_clock::now() - start >= kPasteTakeBudget) {
      break;  // an owner that does not answer: waiting again would not help
    } else {
      pause_for(desktop, kClipboardRetryPause);
    }
  }
  if (!lease) {
    if ((terminal && text.find('\n') != std::string_view::npos) || type_unicode_text(desktop, text) < text.size()) {
      write_clipboard_text(desktop, text);
      return false;
    }
    return true;
  }
  lease->wait_until_noticed(kPasteNoticeWait);
  pause_for(desktop, kPasteKeyDelay);
  // A locker that took the screen during that wait would get the paste keys: the text waits
  // on the clipboard instead.
  if (screen_locked(desktop)) {
    lease->keep_on_clipboard();
    return false;
  }
  // Only the target's own fetch may end the lease: a clipboard manager that copies every new
  // clipboard at once must not bring the old one back before a slow target has read it.
  lease->expect_fetch();
  if (!send_paste_keys(desktop, *lease, terminal)) {
    lease->keep_on_clipboard();
    return false;
  }
  auto restore = [lease = std::shared_ptr<platform::PasteLease>(std::move(lease)), grace = desktop.restore_grace]() {
    // A target that fetched the text may still ask again for another format: give it a
    // moment before the user's clipboard comes back.
    std::this_thread::sleep_for(grace);
    lease->restore();
  };
  if (desktop.spawn) {
    desktop.spawn(std::move(restore));
    return true;
  }
  try {
    std::thread(std::move(restore)).detach();
  } catch (const std::system_error&) {
    // Without a thread the pasted text stays on the clipboard; the paste itself went out.
  }
  return true;
}

void prepare_paste(Desktop& desktop, bool terminal) {
  if (!desktop.clipboard) return;
  std::lock_guard lock(desktop.prepared->mutex);
  if (desktop.prepared->closed || desktop.prepared->lease) return;
  auto taken = desktop.clipboard->prepare_paste(terminal);
  if (!taken) return;
  desktop.prepared->lease = std::move(*taken);
  desktop.prepared->terminal = terminal;
}

}  // namespace vl::injector
