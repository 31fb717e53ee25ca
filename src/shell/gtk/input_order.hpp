// Keys and clicks reach a page in the order they were made. WebKit hands a view's key events
// to its web process one at a time, each once the last was handled, and its mouse events on a
// road of their own; an input method answers keys later still. On a busy machine a click
// overtook keys typed before it: they landed in the field clicked, or after a 保存 that had
// already sent the field without them. GTK thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace vl::shell::gtk {

// When a button is pressed in `view`'s window after keys went in, the press and every later
// input event of that window wait while a mark key follows the keys down their road (the
// input method, WebKit's key queue, the page); once the page has it, the waiting events are
// handed on in their order. The page's side is a script added to `content` at document start.
// Call once per view, before it is shown.
void keep_input_order(WebKitWebView* view, WebKitUserContentManager* content);

}  // namespace vl::shell::gtk
