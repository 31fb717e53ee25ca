// The document-start script that gives every page of the program its bridge object
// window.__VOCALITH_IPC__ = { invoke(cmd, args) -> Promise, listen(event, handler) ->
// Promise<unlisten> }, and native alert/confirm through the shell's message boxes.
// Pages post {id, cmd, args} as JSON text on the "vocalith" message handler; the program
// answers through window.__vlDeliver(text), one JSON text per reply or event, in order.
#pragma once

#include <string_view>

namespace vl::shell::gtk {

std::string_view bridge_script();

}  // namespace vl::shell::gtk
