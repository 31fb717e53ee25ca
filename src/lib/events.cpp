#include <spdlog/spdlog.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <string_view>
#include <thread>

#include "common/held_warnings.hpp"
#include "core/state/app_state.hpp"
#include "core/state/dictation_record.hpp"
#include "core/state/file_saves.hpp"
#include "lib/app.hpp"
#include "lib/quit.hpp"
#include "platform/thread_name.hpp"

namespace vl::lib {

void show_main_window(shell::AppHandle& handle) {
  // Closed with minimizeToTray off, the panel is gone: the tray and a second start are the
  // only ways back to it, so they make it again.
  if (!handle.has_window(kMainWindow)) handle.recreate_window(kMainWindow);
  if (!handle.has_window(kMainWindow)) return;
  handle.unminimize_window(kMainWindow);
  handle.show_window(kMainWindow);
  handle.focus_window(kMainWindow);
}

void handle_main_window_event(state::AppState& state, shell::AppHandle& handle, shell::WindowEvent& event) {
  if (event.label != kMainWindow || event.kind != shell::WindowEventKind::close_requested) return;
  const bool to_tray = state.inner.lock()->preferences.minimize_to_tray;
  if (!to_tray) return;
  event.prevent_close = true;
  handle.hide_window(kMainWindow);
}

void run_event_handler(state::AppState& state, shell::RunEvent event) {
  if (event == shell::RunEvent::exit) state.auto_mute->close_for_quit();
}

void handle_tray_icon_event(shell::AppHandle& handle, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayIconEvent::Kind::click && event.button == shell::TrayButton::left &&
      event.state == shell::TrayButtonState::up) {
    show_main_window(handle);
  }
}

void handle_tray_menu_event(const AppContext& app, const std::string& id) {
  if (id == "show") {
    show_main_window(*app.handle);
  } else if (id == "copy_last") {
    std::optional<std::string> text;
    {
      auto inner = app.state->inner.lock();
      if (!inner->history.empty()) text = inner->history.front().polished_text;
    }
    if (text && app.clipboard) {
      if (auto written = app.clipboard->write_text(*text); !written) spdlog::warn("copy_last: {}", written.error());
    }
  } else if (id == "quit") {
    quit_program(app);
  }
}

void quit_program(const AppContext& app, std::string_view cause) {
  // Everything the quit owes comes before its first log line: the log is standard output, and
  // a pipe nobody drains holds that line for good, so a save behind it would be lost when the
  // deadline ends the process. The deadline comes first of all: the unmute below may wait on
  // the sound server, the saves on the disk.
  if (app.quit_begun) app.quit_begun();
  // Since the deadline was armed (from here when nothing armed one).
  const auto began = std::chrono::steady_clock::now() - since_quit_began().value_or(std::chrono::milliseconds{0});
  const auto since = [began] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  };
  // A start still on its way mutes nothing from here on: its mute would outlive the process.
  app.state->auto_mute->close_for_quit();
  // A finish still under way (a target that stopped reading holds its delivery up) ends with
  // the process: its dictation goes into the history now.
  const bool finish_cut_off = state::land_unfinished_record(*app.state);
  // That dictation, and changes a failed save kept in memory, get one more try before they go
  // with the process. The warnings of the saves that fail again are lines like any other:
  // they wait until the last save is done.
  HeldWarnings warnings;
  state::save_owed_files(*app.state, finish_cut_off, &warnings);
  // Taken before the log lines, which may wait for their reader.
  const auto saved_after = since();
  spdlog::info("{}: quitting", cause);
  warnings.log();
  spdlog::info("quit: output unmuted and files saved after {} ms", saved_after);
  // After the saves: a launcher that does not answer holds up nothing but the end.
  if (app.accessibility) app.accessibility->put_back();
  spdlog::info("quit: asking the event loop to end after {} ms", since());
  app.handle->request_exit(0);
}

void watch_termination_signals(std::function<void(int signal)> quit) {
  try {
    // Its own context and thread: the runtime's threads may all be held (by a log write to a
    // pipe nobody reads, say), and the quit must still arm its deadline.
    auto io = std::make_shared<boost::asio::io_context>();
    auto signals = std::make_shared<boost::asio::signal_set>(*io, SIGTERM, SIGINT, SIGHUP);
    // The set keeps itself alive through its own wait; one signal is enough to quit. Once that
    // quit has run, the set goes and a further signal ends the process as it would by default.
    signals->async_wait([signals, quit = std::move(quit)](const boost::system::error_code& error, int number) {
      if (!error) quit(number);
    });
    std::thread([io] {
      platform::set_current_thread_name("vocalith-signal");
      try {
        io->run();
      } catch (const std::exception& e) {
        spdlog::error("watch_termination_signals: {}", e.what());
      }
    }).detach();
  } catch (const std::exception& e) {
    // The signals keep their default action: they end the process without the quit's steps.
    spdlog::error("watch_termination_signals: {}", e.what());
  }
}

void on_second_instance(shell::AppHandle& handle) { show_main_window(handle); }

}  // namespace vl::lib
