// The system clipboard (on X11 the CLIPBOARD selection, and PRIMARY for a terminal paste).
// Any thread may call; calls wait briefly for the thread that serves the selection.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vl::platform {

// A paste in progress: the program offers the pasted text on the selections it took and
// keeps everything their previous owners offered (every format, not only text) until it
// gives it back. Destroying it without restore() leaves the pasted text in place. Use from
// one thread at a time.
class PasteLease {
 public:
  virtual ~PasteLease() = default;
  // For a lease taken ahead of its paste (Clipboard::prepare_paste): offers `text` in place of
  // what the selections held, on every selection the lease took, as new contents that every
  // application hears of (as restore() gives back the old ones). False, changing nothing,
  // when someone took one of them since (the user copied something): the lease has nothing
  // to paste through then, and a fresh begin_paste is needed. A lease that cannot take a
  // text later always says false.
  virtual bool offer_text(std::string_view /*text*/) { return false; }
  // Call once the text is offered, before the paste keys: waits, at most `timeout`, until the
  // application the keys go to has read the formats of the new contents, where it is one
  // that reads them whenever the clipboard changes hands and pastes what it read then; returns
  // at once for any other.
  virtual void wait_until_noticed(std::chrono::milliseconds /*timeout*/) {}
  // Call just before the paste keys go out: from then on a fetch of the pasted data by the
  // application that had the keyboard focus (where the keys go) when the text was put on the
  // clipboard counts. Fetches before the call, and by anyone else (a clipboard manager
  // copying every new clipboard), are answered but never count. When no application had the
  // focus, any fetch after the call counts. Asks nothing of the X server.
  virtual void expect_fetch() = 0;
  // Blocks until a fetch that counts (a request for a data format, not a question about the
  // formats), or `timeout` passed; true when it came.
  virtual bool wait_until_fetched(std::chrono::milliseconds timeout) = 0;
  // Gives the previous contents back on every selection that still holds this paste's text.
  // A selection someone else took meanwhile (the user copied something) is left alone; one
  // that held nothing before keeps the pasted text.
  virtual void restore() = 0;
  // For a paste nobody fetched: like restore(), except that the clipboard keeps the pasted
  // text, so the user can still paste it by hand.
  virtual void keep_on_clipboard() = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces the clipboard with `text` (an empty text leaves an empty text there).
  // Fails with a short reason when the clipboard cannot be taken; the clipboard then keeps
  // what it held.
  virtual std::expected<void, std::string> write_text(std::string_view text) = 0;
  // The clipboard's current text; an empty text when it holds none.
  virtual std::expected<std::string, std::string> read_text() = 0;
  // Takes the clipboard (and PRIMARY too when `also_primary`) for a paste of `text`, after
  // copying what they held. Fails when a previous owner's contents could not be copied or
  // a selection could not be taken; nothing has changed then. The base has no paste
  // support and always fails.
  virtual std::expected<std::unique_ptr<PasteLease>, std::string> begin_paste(std::string_view /*text*/,
                                                                              bool /*also_primary*/) {
    return std::unexpected("this clipboard cannot paste");
  }
  // Takes the clipboard (and PRIMARY too when `also_primary`) ahead of a paste whose text is
  // not known yet: copies what they hold, as begin_paste does, and goes on offering exactly
  // that, so whoever pastes meanwhile gets the same as before. The lease's offer_text then
  // puts the text there without asking the previous owners anything. Fails like
  // begin_paste; the base always fails.
  virtual std::expected<std::unique_ptr<PasteLease>, std::string> prepare_paste(bool /*also_primary*/) {
    return std::unexpected("this clipboard cannot paste");
  }
};

}  // namespace vl::platform
