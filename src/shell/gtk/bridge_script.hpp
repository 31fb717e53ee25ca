// The document-start script that gives every page of the program its bridge object
// window.__VOCALITH_IPC__ = { invoke(cmd, args) -> Promise, listen(event, handler) ->
// Promise<unlisten> }, and native alert/confirm through the shell's message boxes.
// Pages post "<token>\n" + JSON {id, cmd, args} on the "vocalith" message handler; the program
// answers through window.__vlDeliver(text), one JSON text per reply or event, in order.
// The token lives only in the script's closure in the top frame: WebKit exposes message
// handlers to every frame, and a frame of another origin must not reach the program; a top
// document whose own origin is not the app's gets no bridge at all.
#pragma once

#include <string>
#include <string_view>

#include "shell/ipc.hpp"

namespace vl::shell::gtk {

// The script for one view; `token` is the view's random hex token.
std::string bridge_script(std::string_view token, const MessageBounds& bounds);

// A fresh random token (hex).
std::string make_bridge_token();

}  // namespace vl::shell::gtk
