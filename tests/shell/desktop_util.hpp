// Helpers for the desktop tests of the GTK shell: run the GTK loop until a condition holds,
// and evaluate a script in a window's page, waiting for its JSON result.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/gtk/gtk_shell.hpp"

namespace vl::test {

// Iterates the default main context until `done` or the time-out; returns `done()`.
inline bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  return done();
}

inline void spin_for(std::chrono::milliseconds time) {
  spin_until([] { return false; }, time);
}

inline std::expected<std::string, std::string> eval_in(vl::shell::Shell& shell, const std::string& label,
                                                      const std::string& script,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  // The answer may come after the time-out, when this frame is gone: it lands in a slot that
  // the callback keeps alive, never on the stack.
  auto result = std::make_shared<std::optional<std::expected<std::string, std::string>>>();
  vl::shell::gtk::run_script_in_window(shell, label, script, [result](auto r) { *result = std::move(r); });
  if (!spin_until([&] { return result->has_value(); }, timeout)) return std::unexpected("script timed out");
  return **result;
}

// Waits until the page of `label` has its bridge and finished loading. Each look may take
// all the time that is left: a starved web process answers late, and its late "true" counts
// (looks cut off after a fixed while could all miss it).
inline bool wait_for_page(vl::shell::Shell& shell, const std::string& label,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return false;
    auto r = eval_in(shell, label, "return !!window.__VOCALITH_IPC__ && document.readyState === 'complete';", left);
    if (r && *r == "true") return true;
    spin_for(std::chrono::milliseconds(20));
  }
}

// The toplevel GTK window with this title, or nullptr.
inline GtkWidget* find_toplevel(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* it = all; it; it = it->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(it->data));
    if (t && title == t) found = GTK_WIDGET(it->data);
  }
  g_list_free(all);
  return found;
}

}  // namespace vl::test
