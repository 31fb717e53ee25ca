/*
 * Reads window properties over Xlib and turns errors from those requests into a flag the caller
 * can check. get_property runs inside an ErrorTrap, and the cardinal and text readers build on it.
 * Xlib has one error handler per process, so the trap state is global, and a recursive mutex held
 * for a trap's lifetime lets traps nest on one thread while other threads' traps wait.
 */
#include "platform/linux/x11_util.hpp"

#include <X11/Xatom.h>

#include <cstring>
#include <mutex>

namespace vl::platform::x11 {

namespace {

using Handler = int (*)(Display*, XErrorEvent*);

std::recursive_mutex trap_mutex;
int trap_depth = 0;
Display* trapped_display = nullptr;
bool trapped_error = false;
Handler chained = nullptr;

int trap_handler(Display* d, XErrorEvent* e) {
  if (d == trapped_display) {
    trapped_error = true;
    return 0;
  }
  return chained ? chained(d, e) : 0;
}

}  // namespace

DisplayPtr open_display() { return DisplayPtr(XOpenDisplay(nullptr)); }

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

ErrorTrap::ErrorTrap(Display* d) : display_(d) {
  trap_mutex.lock();
  // X errors arrive asynchronously; this round trip delivers those of earlier requests to the
  // handler already in place.
  XSync(d, False);
  previous_ = nullptr;
  if (trap_depth++ > 0) return;
  trapped_display = d;
  trapped_error = false;
  chained = XSetErrorHandler(trap_handler);
  previous_ = reinterpret_cast<void*>(chained);
}

ErrorTrap::~ErrorTrap() {
  // Late errors have to arrive while trap_handler is still installed, so the sync precedes the
  // restore.
  XSync(display_, False);
  if (--trap_depth == 0) {
    XSetErrorHandler(reinterpret_cast<Handler>(previous_));
    trapped_display = nullptr;
    chained = nullptr;
  }
  trap_mutex.unlock();
}

bool ErrorTrap::failed() {
  XSync(display_, False);
  return trapped_error;
}

std::optional<Property> get_property(Display* d, Window w, Atom name, std::size_t max_bytes) {
  ErrorTrap trap(d);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, rounded up: max_bytes 10 asks for 3 units, up to 12 bytes.
  const int rc = XGetWindowProperty(d, w, name, 0, static_cast<long>((max_bytes + 3) / 4), False, AnyPropertyType,
                                    &type, &format, &items, &after, &data);
  if (trap.failed() || rc != Success || type == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Property out;
  out.type = type;
  out.format = format;
  out.items = items;
  // Xlib hands over format 32 items as longs, so with an 8-byte long 3 items take 24 bytes, not
  // 12.
  const std::size_t unit = format == 32 ? sizeof(long) : format / 8;
  if (data) out.data.assign(data, data + items * unit);
  if (data) XFree(data);
  return out;
}

std::optional<unsigned long> get_cardinal(Display* d, Window w, Atom name) {
  auto values = get_cardinals(d, w, name);
  if (values.empty()) return std::nullopt;
  return static_cast<unsigned long>(values[0]);
}

std::vector<long> get_cardinals(Display* d, Window w, Atom name) {
  auto p = get_property(d, w, name);
  if (!p || p->format != 32) return {};
  std::vector<long> out(p->items);
  std::memcpy(out.data(), p->data.data(), p->items * sizeof(long));
  return out;
}

std::optional<std::string> get_text(Display* d, Window w, Atom name) {
  auto p = get_property(d, w, name);
  if (!p || p->format != 8) return std::nullopt;
  if (p->type == atom(d, "UTF8_STRING")) return std::string(p->data.begin(), p->data.end());
  std::string out;  // Latin-1 to UTF-8
  for (unsigned char c : p->data) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // The top two bits go into the lead byte and the low six into the continuation: 0xE9 becomes
      // 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace vl::platform::x11
