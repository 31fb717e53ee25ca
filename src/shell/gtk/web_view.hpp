// WebKit plumbing of the GTK shell: the web context with its persistent data and the app
// scheme, web views with the bridge and the navigation guard, and delivery of replies and
// events to a page. GTK thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>

#include "shell/ipc.hpp"

namespace vl::shell::gtk {

// The context every view of the program shares: persistent website data (localStorage
// survives restarts) in `data_dir` and `cache_dir`, made private to the user, or none kept
// when either is not safe to use; the "vocalith" scheme served from the embedded assets; the
// page channel from `program_dir` (the running program's folder when empty) when it is safe
// to load. Owned by the caller (g_object_unref).
WebKitWebContext* make_web_context(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir,
                                   const std::filesystem::path& program_dir);

// Receives the text that a page of the program posted on the bridge.
using BridgeReceiver = std::function<void(WebKitWebView* view, std::string text)>;

// A view (floating reference) in `context`, or sharing `related`'s web process when given.
// Only pages of the app origin reach `receiver`; navigation anywhere else is refused. Its
// page gets keys and clicks in the order they were made (keep_input_order) and keeps a
// message over its command's bound in `bounds` to itself (bridge_script).
WebKitWebView* make_web_view(WebKitWebContext* context, WebKitWebView* related, bool transparent,
                             const MessageBounds& bounds, BridgeReceiver receiver);

// Whether the view's web process announced its page channel; messages then go to the page
// as data through it instead of by script.
bool page_channel_up(WebKitWebView* view);
void set_page_channel_up(WebKitWebView* view, bool up);

// Hands one reply or event (JSON text) to the page's bridge; dropped when no page listens.
void deliver_to_page(WebKitWebView* view, const std::string& message);

}  // namespace vl::shell::gtk
