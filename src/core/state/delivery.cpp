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

}  // namespace

asio::awaitable<injector::Delivery> deliver_dictation(AppState& state, const DictationDesktop& desktop,
                                                      asio::any_io_executor blocking, const DeliveryInputs& in) {
  const std::string& text = in.final_text;
  if (in.own_window) {
    state.inner.lock()->sandbox_text = in.sandbox_base + text;
    co_return injector::Delivery::delivered;
  }

  // Typed or pasted now, the text would go into a locker's password box: it waits on the
  // clipboard, and in the history, for the user's return.
  if (desktop.screen_locked && co_await run_blocking(blocking, desktop.screen_locked)) {
    spdlog::info("deliver_dictation: the screen is locked; the text goes to the clipboard");
    set_status_banner(state, std::string(kScreenLockedBanner));
    co_return co_await to_clipboard(desktop, blocking, text);
  }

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

}  // namespace vl::state
