// Where a finished dictation's text goes: the program's own sandbox, the text typed live
// brought in line, a paste into the target, or the clipboard. A delivery that does not
// reach the target always leaves on the clipboard what the target lacks and says so; the
// desktop operation that leaves it there is the last to write the clipboard.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "core/state/finish.hpp"

namespace vl::state {

inline constexpr std::string_view kScreenLockedBanner =
    "🔒 屏幕已锁定，本次听写没有输入到窗口：文字已暂存剪贴板，也可在历史记录中找到";

struct DeliveryInputs {
  std::string final_text;
  polish::SessionContext context;
  std::string sandbox_base;
  std::shared_ptr<injector::InjectorState> injector;  // empty: live typing was off at start
  bool own_window = false;
  bool rewrite = false;
  bool live_inline = false;  // enableLiveInlineTyping of the run's preferences
  bool live_typed = false;   // streamed fragments were typed into the target
};

// Delivers on `blocking` for the desktop work (delivered: into the sandbox or the target).
// On a locked screen nothing is typed or pasted: the text goes to the clipboard and the
// banner says why; so does the whole text when the screen locked while it went in (the
// lock's watch stops the typing). Takes the state lock only for the sandbox text and the
// banner.
boost::asio::awaitable<injector::Delivery> deliver_dictation(AppState& state, const DictationDesktop& desktop,
                                                             boost::asio::any_io_executor blocking,
                                                             const DeliveryInputs& in);

}  // namespace vl::state
