// Small Xlib helpers the X11 backends share: a private connection, atoms, window
// properties, and a trap that turns X errors on that connection into a result instead of
// the process-wide error handler's exit. Each XConnection belongs to one backend, which
// serialises its use.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vl::platform::x11 {

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens $DISPLAY; nullptr when there is no X server.
DisplayPtr open_display();

Atom atom(Display* d, const char* name);

// The part of a resource id (a window's, say) that names the client that created it: every
// resource of one connection shares it, whatever window of its own the client uses.
unsigned long client_of(Display* d, XID id);

// While alive, X errors caused on `d` are recorded instead of reaching the process's error
// handler (errors of other connections still go there). The destructor syncs, so every
// request made in its scope has been answered. Traps nest on one connection; one
// connection is trapped at a time per process.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Syncs and tells whether an error happened so far.
  bool failed();

 private:
  Display* display_;
  void* previous_;
};

// A window property: its type, format (8/16/32) and bytes (32-bit items as longs, as Xlib
// hands them out). nullopt when missing or on error. Reads at most `max_bytes`.
struct Property {
  Atom type = None;
  int format = 0;
  std::vector<unsigned char> data;
  std::size_t items = 0;
};
std::optional<Property> get_property(Display* d, Window w, Atom name, std::size_t max_bytes = 1 << 20);
// The first 32-bit item as a number.
std::optional<unsigned long> get_cardinal(Display* d, Window w, Atom name);
// Every 32-bit item.
std::vector<long> get_cardinals(Display* d, Window w, Atom name);
// A text property (UTF8_STRING or Latin-1 STRING), converted to UTF-8.
std::optional<std::string> get_text(Display* d, Window w, Atom name);

}  // namespace vl::platform::x11
