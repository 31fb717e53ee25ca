#include "core/state/history_save.hpp"

#include <spdlog/spdlog.h>

#include "common/fs.hpp"
#include "core/state/app_state.hpp"
#include "core/state/history.hpp"

namespace vl::state {

std::expected<void, std::string> save_history(AppState& state) {
  auto saved = state.history_save_mutex.save([&state] {
    std::vector<DictationRecord> copy = state.inner.lock()->history;
    return write_file_atomic(state.history_path, history_file_text(copy));
  });
  if (!saved) spdlog::warn("history.json not saved: {}", saved.error());
  return saved;
}

}  // namespace vl::state
