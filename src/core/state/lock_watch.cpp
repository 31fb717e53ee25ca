/*
 * Polls the screen lock beside one dictation, from a coroutine that sleeps on a timer between
 * looks. Each round first checks that the dictation is still under way; the first lock seen closes
 * its typing, then ends the recording if there is one, and the watch is over.
 */
#include "core/state/lock_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "core/state/app_state.hpp"
#include "system/injector/injector_state.hpp"

namespace vl::state {

namespace asio = boost::asio;

// While a finish runs, only the finish's number counts: with 7 finishing, the answer is true for 7
// and false for 8, whatever the recording flag says.
bool dictation_under_way(AppState& state, std::uint64_t dictation) {
  auto number = state.dictation_generation->lock();
  if (state.is_finishing->load()) return state.finish_generation.load() == dictation;
  return *number == dictation && state.is_recording->load();
}

asio::awaitable<void> screen_lock_watch(std::weak_ptr<AppState> weak, std::uint64_t dictation,
                                        std::function<void()> finish, std::chrono::milliseconds look) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(look);
    // as_tuple delivers a cancelled wait as an error value instead of an exception.
    const auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited) co_return;  // the runtime stops
    const auto state = weak.lock();
    if (!state || !dictation_under_way(*state, dictation)) co_return;
    if (!platform::screen_locked(state->platform)) continue;

    bool recording = false;
    std::shared_ptr<injector::InjectorState> typing;
    {
      auto number = state->dictation_generation->lock();
      // Stricter than dictation_under_way: a dictation already finishing gives false, so `finish`
      // isn't called for it again. The number's lock ends with this block, before the inner lock
      // is taken.
      recording = *number == dictation && state->is_recording->load() && !state->is_finishing->load();
    }
    typing = state->inner.lock()->live_typing;
    // The finish's own delivery sees the lock and leaves the text on the clipboard; what is
    // typed meanwhile stops here, and nothing of this dictation is typed after it.
    if (typing) injector::close_typing(*typing);
    spdlog::info("screen lock: the screen locked during dictation {}; {}", dictation,
                 recording ? "it ends now, its text goes to the clipboard" : "its typing stops");
    if (recording && finish) finish();
    co_return;
  }
}

}  // namespace vl::state
