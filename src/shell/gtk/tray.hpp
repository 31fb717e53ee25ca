// The tray icon: an Ayatana AppIndicator with the program's menu. Without a StatusNotifier
// host the indicator falls back to an XEmbed icon; with no host at all nothing fails.
// AppIndicator reports no clicks on the icon itself (it opens the menu), so no icon
// events reach the program. GTK thread only.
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

 private:
  struct Impl;
  static void on_activate(GtkMenuItem* item, gpointer data);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::shell::gtk
