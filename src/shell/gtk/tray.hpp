// The tray icon with the program's menu; GTK thread only.
// - A StatusNotifier watcher on the session bus (a panel that hosts such items): the program's
//   own StatusNotifier item. The host's activation (a left click) is reported as a left click
//   (`on_icon`), its secondary activation as a middle click; the host opens the exported menu.
// - No watcher: an Ayatana AppIndicator that falls back to an XEmbed icon (e.g. in trayer); a
//   left click there is reported as a left click, a middle click as a middle click, and a
//   right click opens the menu. The icon switches as the watcher comes and goes.
// - No host at all: nothing fails, nothing is shown.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <memory>
#include <string>

#include "shell/shell.hpp"

namespace vl::shell::gtk {

class Tray {
 public:
  Tray();
  ~Tray();
  // Builds the icon and its menu once; an error text when a piece cannot be created.
  std::expected<void, std::string> build(TrayConfig config);

 public:
  struct Impl;  // public so the indicator's C callbacks can reach it

 private:
  static void on_activate(GtkMenuItem* item, gpointer data);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::shell::gtk
