#include "core/state/history_save.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "common/fs.hpp"
#include "core/state/app_state.hpp"
#include "core/state/history.hpp"
#include "core/state/recognition_settings.hpp"
#include "core/state/snapshot.hpp"

namespace vl::state {

namespace {

std::expected<void, std::string> write_history(AppState& state) {
  std::lock_guard save(state.history_save_mutex);
  if (auto settled = state.history_save_mutex.settle_backup(); !settled) return settled;
  std::vector<DictationRecord> copy = state.inner.lock()->history;
  return write_file_atomic(state.history_path, history_file_text(copy));
}

}  // namespace

std::expected<void, std::string> save_history(AppState& state) {
  auto saved = write_history(state);
  if (!saved) spdlog::warn("history.json not saved: {}", saved.error());
  bool changed = false;
  {
    auto inner = state.inner.lock();
    std::string& banner = inner->status_banner;
    if (!saved) {
      std::string text = bounded_banner_text(
          fmt::format("{}{}。新的记录暂存在内存中，下次听写结束或退出程序时会再次保存",
                      kHistoryUnsavedBanner, saved.error()));
      changed = text != banner;
      banner = std::move(text);
    } else if (banner.starts_with(kHistoryUnsavedBanner)) {
      banner.clear();
      changed = true;
    }
  }
  if (changed) emit_state_changed(state);
  return saved;
}

}  // namespace vl::state
