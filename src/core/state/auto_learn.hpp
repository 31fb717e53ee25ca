// Learning from the user's later edits: a few seconds after a delivery the text of the
// field in front (or of the sandbox box) is compared with what was delivered, and a
// corrected wording is learnt into the lexicon with a banner saying so. Two attempts; a
// newer dictation ends the task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/state/finish.hpp"

namespace vl::state {

struct AutoLearnInputs {
  std::string target_exe;     // the executable in front when the dictation started
  std::string delivered_text;
  std::size_t history_count = 0;  // history length right after this dictation's record
  bool sandbox = false;           // the dictation went into the program's own sandbox
};

// True when the two executable names are equal after ASCII capitals are lowered.
bool same_executable(std::string_view a, std::string_view b);

// The task: sleeps `first_delay`, attempts, then `second_delay`, attempts. Spawn it on the
// runtime and forget it; field reads run on `blocking`.
boost::asio::awaitable<void> auto_learn_corrections_task(std::shared_ptr<AppState> state, AutoLearnInputs inputs,
                                                         DictationDesktop desktop,
                                                         boost::asio::any_io_executor blocking,
                                                         std::chrono::milliseconds first_delay,
                                                         std::chrono::milliseconds second_delay);

}  // namespace vl::state
