/*
 * Saves the history through its save mutex, and turns a failure into both a warning and the
 * returned error.
 */
#include "core/state/history_save.hpp"

#include <fmt/format.h>

#include "common/fs.hpp"
#include "core/state/app_state.hpp"
#include "core/state/history.hpp"

namespace vl::state {

std::expected<void, std::string> save_history(AppState& state, HeldWarnings* held) {
  auto saved = state.history_save_mutex.save(
      [&state] {
        // The temporary lock ends with this statement, so serialising and writing run without it.
        std::vector<DictationRecord> copy = state.inner.lock()->history;
        return write_file_atomic(state.history_path, history_file_text(copy));
      },
      held);
  if (!saved) warn_or_hold(held, fmt::format("history.json not saved: {}", saved.error()));
  return saved;
}

}  // namespace vl::state
