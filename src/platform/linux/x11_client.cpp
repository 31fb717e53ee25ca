// Which X client made a resource. Kept apart from the other helpers: Xlib's internal header,
// the only place the connection's resource-id mask is readable, defines min and max macros
// that break the C++ standard headers.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#undef min
#undef max

#include "platform/linux/x11_util.hpp"

namespace vl::platform::x11 {

unsigned long client_of(Display* d, XID id) { return id & ~d->resource_mask; }

}  // namespace vl::platform::x11
