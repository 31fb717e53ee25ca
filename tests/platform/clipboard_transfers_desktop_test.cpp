// The X11 clipboard's large answers (INCR transfers) against a raw Xlib client that asks and
// asks and never reads, as a broken or hostile program on the display may: the transfers are
// bounded in number and time, share one copy of the data, and go when the requestor's window
// goes; a requestor that does read still gets all of it. Run inside scripts/with-desktop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/malloc_policy.hpp"
#include "platform/linux/platform_linux.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t resident_bytes() {
  std::size_t pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Another X client with a window of its own, asking for the clipboard as UTF-8 text.
class Requestor {
 public:
  Requestor() : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d_, w_, PropertyChangeMask);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    incr_ = XInternAtom(d_, "INCR", False);
  }
  ~Requestor() { leave(); }
  Requestor(const Requestor&) = delete;
  Requestor& operator=(const Requestor&) = delete;

  bool connected() const { return d_ != nullptr; }
  Atom incr() const { return incr_; }
  Atom property(int i) { return XInternAtom(d_, ("VOCALITH_TEST_" + std::to_string(i)).c_str(), False); }

  // Asks for the clipboard into `prop`; the type of the answer (INCR for a large one), or
  // None when the owner refused or did not answer.
  Atom ask(Atom prop) {
    XConvertSelection(d_, clipboard_, utf8_, prop, w_, CurrentTime);
    XFlush(d_);
    std::optional<Atom> answered;
    wait(5s, [&](const XEvent& ev) {
      if (ev.type == SelectionNotify && ev.xselection.property == prop) answered = prop;
      else if (ev.type == SelectionNotify && ev.xselection.property == None) answered = None;
      return answered.has_value();
    });
    if (!answered || *answered == None) return None;
    return read(prop).first;
  }

  // Takes what `prop` holds (deleting it, which asks for the next chunk) and waits up to
  // `patience` for the next chunk; its bytes, or nullopt when none came.
  std::optional<std::string> take(Atom prop, std::chrono::milliseconds patience) {
    XDeleteProperty(d_, w_, prop);
    XFlush(d_);
    bool arrived = wait(patience, [&](const XEvent& ev) {
      return ev.type == PropertyNotify && ev.xproperty.atom == prop && ev.xproperty.state == PropertyNewValue;
    });
    if (!arrived) return std::nullopt;
    return read(prop).second;
  }

  // Takes chunks of the transfer in `prop` until its empty last one; everything they held.
  std::optional<std::string> take_all(Atom prop) {
    std::string whole;
    while (auto chunk = take(prop, 2s)) {
      if (chunk->empty()) return whole;
      whole += *chunk;
    }
    return std::nullopt;
  }

  // Closes the connection: the server destroys the client's window.
  void leave() {
    if (d_) XCloseDisplay(d_);
    d_ = nullptr;
  }

 private:
  std::pair<Atom, std::string> read(Atom prop) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w_, prop, 0, 1 << 24, False, AnyPropertyType, &type, &format, &items, &after, &data) !=
        Success)
      return {None, {}};
    std::string bytes;
    if (data) {
      if (format == 8) bytes.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
    return {type, bytes};
  }

  template <class Done>
  bool wait(std::chrono::milliseconds patience, Done done) {
    const auto end = Clock::now() + patience;
    while (true) {
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (done(ev)) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
    }
  }

  Display* d_ = nullptr;
  Window w_ = 0;
  Atom clipboard_ = 0, utf8_ = 0, incr_ = 0;
};

std::string varied_text(std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  for (std::size_t i = 0; text.size() < bytes; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

TEST(X11ClipboardTransfers, BoundedInNumberAndTimeAndALiveOneIsReadWhole) {
  auto clipboard = vl::platform::make_x11_clipboard({.max_transfers = 4, .transfer_idle = 2500ms});
  ASSERT_TRUE(clipboard);
  const std::string text = varied_text(300 * 1024);  // five chunks
  ASSERT_TRUE(clipboard->write_text(text));
  Requestor r;
  ASSERT_TRUE(r.connected());
  std::vector<Atom> props;
  for (int i = 0; i < 6; ++i) {
    props.push_back(r.property(i));
    ASSERT_EQ(r.ask(props.back()), r.incr()) << i;
  }
  // The fifth and sixth request took the places of the two that waited longest.
  EXPECT_FALSE(r.take(props[0], 300ms));
  EXPECT_FALSE(r.take(props[1], 300ms));
  // The latest is served to its end, and its end leaves the others to the same window going.
  auto whole = r.take_all(props[5]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), text.size());
  EXPECT_TRUE(*whole == text);
  EXPECT_TRUE(r.take(props[3], 1s));
  // Those whose requestor then takes nothing for longer than the limit are gone.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(r.take(props[3], 300ms));
  EXPECT_FALSE(r.take(props[4], 300ms));
  // The clipboard still answers.
  Atom fresh = r.property(99);
  ASSERT_EQ(r.ask(fresh), r.incr());
  auto again = r.take_all(fresh);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), text.size());
}

// A client asks for a large clipboard many times and never reads: the program keeps one copy
// of the text, not one per request, and once the client has gone nothing holds the text
// beyond what the clipboard itself serves.
TEST(X11ClipboardTransfers, RequestsThatAreNeverReadHoldNoCopiesAndGoWithTheirWindow) {
  vl::apply_malloc_policy();  // as the program runs: large blocks go back when freed
  constexpr std::size_t kText = 8 << 20;
  constexpr std::size_t kMiB = 1 << 20;
  // Only the requestor's going can end these transfers within the test.
  auto clipboard = vl::platform::make_x11_clipboard({.max_transfers = 16, .transfer_idle = 60s});
  ASSERT_TRUE(clipboard);
  const std::size_t before = resident_bytes();
  ASSERT_TRUE(clipboard->write_text(std::string(kText, 'x')));
  Requestor r;
  ASSERT_TRUE(r.connected());
  for (int i = 0; i < 64; ++i) ASSERT_EQ(r.ask(r.property(i)), r.incr()) << i;
  const std::size_t asked = resident_bytes();
  EXPECT_LT(asked, before + 6 * kText) << "grew by " << (asked - before) / kMiB << " MiB";

  r.leave();
  ASSERT_TRUE(clipboard->write_text("small"));
  bool released = false;
  for (auto end = Clock::now() + 5s; !released && Clock::now() < end; std::this_thread::sleep_for(50ms))
    released = resident_bytes() < before + kText / 2;
  EXPECT_TRUE(released) << "still " << (resident_bytes() - before) / kMiB << " MiB above the start";
}

}  // namespace
