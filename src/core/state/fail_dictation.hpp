// The end of a dictation that failed: the start's side effects undone (recording flag,
// muted output, the keyboard hook's dictation state) and the error shown in the pill for
// 2.6 s. Leaves the finishing flag, the recording record and the history alone.
#pragma once

#include <string>

#include "core/state/finish.hpp"

namespace vl::state {

// Any thread holding no lock (a hook callback, the event loop, a runtime task).
void fail_dictation(const std::shared_ptr<AppState>& state, const std::string& message, const DictationDesktop& desktop);

// The keyboard hook forgets the dictation: active, held and started-by-hold cleared, the
// press generation bumped (a pending delayed start is void). Takes the hook lock.
void release_hook_dictation();

}  // namespace vl::state
