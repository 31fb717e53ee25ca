// The finish's desktop operations on the program's injector: paste, live-typing reconcile,
// clipboard, the input-target test, erasing after a cancel, the stream bookkeeping reset and
// the streamed-fragment sink, the phase setter and the pill's delayed hide.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "core/state/finish.hpp"
#include "platform/platform.hpp"

namespace vl::injector {
struct InjectorState;
}

namespace vl::state {

// Built over the platform's input, clipboard and focus backends; a missing backend leaves
// its operations empty (the finish then falls back to the clipboard or does nothing).
// The delayed hides run on `tasks` (the runtime).
DictationDesktop make_dictation_desktop(const platform::Platform& platform, boost::asio::any_io_executor tasks);

// Whether the streamed polish may be typed into the dictation's target: never into the
// program's own window; otherwise the stream bookkeeping starts afresh from what is typed
// now, and the answer is the target flag captured at the start, else a live query.
// Holds the injector lock throughout. Blocking (the live query).
bool prepare_injection_target(injector::InjectorState& injector, platform::FocusQueries* focus);

}  // namespace vl::state
