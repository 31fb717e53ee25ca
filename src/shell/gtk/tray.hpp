// The tray icon: an Ayatana AppIndicator with the program's menu; GTK thread only.
// - StatusNotifier host: the host opens the menu on a click; its secondary activation (a
//   middle click in most hosts) runs the menu item `TrayConfig::activation_item`.
// - No StatusNotifier host: the indicator falls back to an XEmbed icon (e.g. in trayer); a
//   left click there is reported as a left click (`on_icon`), a middle click as a middle
//   click, and a right click opens the menu.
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
