/*
 * Sleeps and looks in turn, as one coroutine. After each sleep the recording flag and the history
 * length decide whether the task may go on at all; only then is the current text fetched, from the
 * state or from the desktop, and handed with the delivered text to the lexicon. A look that yields
 * nothing moves on to the next delay, while the first learnt pair is announced and ends the task.
 */
#include "core/state/auto_learn.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/lexicon/learning.hpp"
#include "core/state/app_state.hpp"
#include "core/state/blocking_job.hpp"
#include "core/state/file_saves.hpp"
#include "core/state/recognition_settings.hpp"

namespace vl::state {

namespace asio = boost::asio;

bool same_executable(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Folds A to Z by hand, so the locale plays no part and bytes outside ASCII must match exactly:
  // "Code.EXE" equals "code.exe".
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

asio::awaitable<void> auto_learn_corrections_task(std::shared_ptr<AppState> state, AutoLearnInputs inputs,
                                                  DictationDesktop desktop, asio::any_io_executor blocking,
                                                  std::chrono::milliseconds first_delay,
                                                  std::chrono::milliseconds second_delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::array<std::chrono::milliseconds, 2> delays{first_delay, second_delay};
  for (std::size_t look = 1; look <= delays.size(); ++look) {
    // The second delay counts from the end of the first look: with 3 s and 5 s the second look
    // comes 8 s in, plus the time the first one took.
    timer.expires_after(delays[look - 1]);
    co_await timer.async_wait(asio::use_awaitable);
    // A newer dictation owns the field now: its text is not an edit of ours.
    if (state->is_recording->load()) co_return;
    // The lock is a temporary that ends with this condition, so it is not held across a later
    // co_await.
    if (state->inner.lock()->history.size() != inputs.history_count) co_return;

    std::optional<std::string> edited;
    if (inputs.sandbox) {
      edited = state->inner.lock()->sandbox_text;
    } else {
      if (!desktop.foreground_exe_name || !desktop.read_focused_element_text) co_return;
      const std::string exe = co_await run_blocking(blocking, desktop.foreground_exe_name);
      // Checked before the text is requested, so a look that finds another program in front does
      // not read its field.
      if (!same_executable(exe, inputs.target_exe)) {
        spdlog::info("auto-learn: look {} of {}: another application is in front", look, delays.size());
        continue;
      }
      edited = co_await run_blocking(blocking, desktop.read_focused_element_text);
      if (!edited || edited->empty()) {
        spdlog::info("auto-learn: look {} of {}: the field gave no text", look, delays.size());
        continue;
      }
    }
    auto pair = lexicon::learn_corrections_from_edit(*state->lexicon, inputs.delivered_text, *edited);
    if (!pair) {
      spdlog::info("auto-learn: look {} of {}: no correction in the text", look, delays.size());
      continue;
    }
    // The flag is false only for a pair that was stored but not saved; a pair that was not stored
    // left nothing to save, so it passes true.
    announce_saved_change(*state, !pair->stored || pair->saved,
                          pair->stored ? fmt::format("✨ 自学习词典已自动记住纠偏：「{}」➔「{}」", pair->wrong, pair->right)
                                       : lexicon::learned_but_lexicon_full_text(*pair));
    co_return;
  }
}

}  // namespace vl::state
