#include "core/state/delivery.hpp"

#include <spdlog/spdlog.h>

#include "core/state/app_state.hpp"
#include "core/state/blocking_job.hpp"
#include "core/state/recognition_settings.hpp"

namespace vl::state {

namespace asio = boost::asio;

namespace {

asio::awaitable<injector::Delivery> to_clipboard(const DictationDesktop& desktop, asio::any_io_executor blocking,
                                                 const std::string& text) {
  if (desktop.write_clipboard) {
    auto write = desktop.write_clipboard;
    const auto job = [write, text] { return write(text); };
    (void)co_await run_blocking(blocking, job);
  }
  co_return injector::Delivery::on_clipboard;
}

// Typed or pasted now, the text would go into a locker's password box: it waits on the
// clipboard, and in the history, for the user's return.
asio::awaitable<injector::Delivery> keep_for_the_unlock(AppState& state, const DictationDesktop& desktop,
                                                        asio::any_io_executor blocking, const std::string& text) {
  set_status_banner(state, std::string(kScreenLockedBanner));
  co_return co_await to_clipboard(desktop, blocking, text);
}

asio::awaitable<bool> screen_locked(const DictationDesktop& desktop, asio::any_io_executor blocking) {
  if (!desktop.screen_locked) co_return false;
  co_return co_await run_blocking(blocking, desktop.screen_locked);
}

// The text into the target, typed or pasted as the dictation's settings say.
asio::awaitable<injector::Delivery> deliver_to_target(const DictationDesktop& desktop, asio::any_io_executor blocking,
                                                      const DeliveryInputs& in) {
  const std::string& text = in.final_text;
  if (in.live_typed) {
    if (!in.injector || !desktop.replace_injected_text) co_return injector::Delivery::delivered;
    auto replace = desktop.replace_injected_text;
    auto injector = in.injector;
    const auto job = [replace, injector, text] { return replace(*injector, text); };
    co_return co_await run_blocking(blocking, job);
  }

  if (!in.live_inline || in.rewrite) {
    bool target = in.context.has_target;
    if (!target && desktop.has_input_target) target = co_await run_blocking(blocking, desktop.has_input_target);
    if (!target || !desktop.paste_final_text) co_return co_await to_clipboard(desktop, blocking, text);
    auto paste = desktop.paste_final_text;
    const polish::SessionContext context = in.context;
    const auto job = [paste, text, context] { return paste(text, context); };
    // A paste the target did not fetch in time has left the text on the clipboard.
    const bool pasted = co_await run_blocking(blocking, job);
    co_return pasted ? injector::Delivery::delivered : injector::Delivery::on_clipboard;
  }

  if (!in.injector || !desktop.deliver_final_text) co_return co_await to_clipboard(desktop, blocking, text);
  auto deliver = desktop.deliver_final_text;
  auto injector = in.injector;
  const auto job = [deliver, injector, text] { return deliver(*injector, text); };
  co_return co_await run_blocking(blocking, job);
}

}  // namespace

asio::awaitable<injector::Delivery> deliver_dictation(AppState& state, const DictationDesktop& desktop,
                                                      asio::any_io_executor blocking, const DeliveryInputs& in) {
  if (in.own_window) {
    state.inner.lock()->sandbox_text = in.sandbox_base + in.final_text;
    co_return injector::Delivery::delivered;
  }
  const bool locked_before = co_await screen_locked(desktop, blocking);
  if (locked_before) {
    spdlog::info("deliver_dictation: the screen is locked; the text goes to the clipboard");
    co_return co_await keep_for_the_unlock(state, desktop, blocking, in.final_text);
  }
  const injector::Delivery delivery = co_await deliver_to_target(desktop, blocking, in);
  // The screen locked while the text went in, and the lock's watch stopped the typing there:
  // the whole text waits on the clipboard as well.
  if (delivery == injector::Delivery::delivered) co_return delivery;
  const bool locked = co_await screen_locked(desktop, blocking);
  if (!locked) co_return delivery;
  if (delivery == injector::Delivery::rest_on_clipboard) {
    // The rest went on the clipboard for paste keys that are already out and may still be
    // read: the whole text there would paste the typed start a second time.
    spdlog::info("deliver_dictation: the screen locked during the delivery; the rest stays on the clipboard");
    set_status_banner(state, std::string(kScreenLockedBanner));
    co_return delivery;
  }
  spdlog::info("deliver_dictation: the screen locked during the delivery; the text goes to the clipboard");
  co_return co_await keep_for_the_unlock(state, desktop, blocking, in.final_text);
}

}  // namespace vl::state
