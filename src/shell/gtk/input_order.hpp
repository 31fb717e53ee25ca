// Keys and clicks reach a page in the order they were made. WebKit hands a view's key events
// to its web process one at a time, each once the last was handled, and its mouse buttons on
// a road of their own: on a busy machine a click overtakes keys typed before it (they land in
// the field clicked, or after a 保存 that already sent the field without them), and keys typed
// after a click go to the field that had the focus before it. GTK thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace vl::shell::gtk {

// While keys handed to `view` are not yet seen by its page, button presses and releases wait,
// and the other way round; the waiting events are handed on in the order they came. The page
// tells what it saw through `content` (a script added at document start). Call once, before
// the view is shown.
void keep_input_order(WebKitWebView* view, WebKitUserContentManager* content);

}  // namespace vl::shell::gtk
