// The tray icon as a StatusNotifier item of the program's own, for panels that host such items
// (org.kde.StatusNotifierItem over D-Bus). It is not a menu-only item: the host's activation
// (a left click) and secondary activation (a middle click) come back as those clicks, and the
// menu is exported with dbusmenu for the host to open on the other button. GTK thread only.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/shell.hpp"

namespace vl::shell::gtk {

// The bus name of the panel's registry of items; a host is there only while it is owned.
inline constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

struct StatusNotifierOptions {
  std::string id;
  std::string title;                // also the tooltip
  std::filesystem::path icon_file;  // a PNG; its name without extension is the icon's name
  GtkMenu* menu = nullptr;          // exported as it is: a host's click on an entry activates it
  std::function<void(TrayButton)> on_click;
};

class StatusNotifierItem {
 public:
  // Exports the item and its menu on `bus` and asks for the item's bus name; an error text
  // when the menu library or the export fails.
  static std::expected<std::unique_ptr<StatusNotifierItem>, std::string> create(GDBusConnection* bus,
                                                                                StatusNotifierOptions options);
  ~StatusNotifierItem();
  // Registers the item with the watcher now on the bus: at once, or when the name is owned.
  void register_with_watcher();

  struct Impl;  // public so the D-Bus callbacks can reach it

 private:
  explicit StatusNotifierItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::shell::gtk
