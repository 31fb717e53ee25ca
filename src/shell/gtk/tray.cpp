#include "shell/gtk/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "core/common/fs.hpp"
#include "shell/gtk/assets.hpp"
#include "shell/gtk/single_instance.hpp"

namespace vl::shell::gtk {

struct Tray::Impl {
  TrayConfig config;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
};

Tray::Tray() : impl_(std::make_unique<Impl>()) {}

Tray::~Tray() {
  if (impl_->indicator) g_object_unref(impl_->indicator);
}

namespace {

// AppIndicator loads icons by name from a folder: put the embedded icon in a private one.
std::expected<std::filesystem::path, std::string> icon_folder() {
  const EmbeddedAsset* png = find_asset("icons/128x128.png");
  if (!png) return std::unexpected("the application icon is missing");
  std::filesystem::path dir = default_runtime_dir() / "vocalith-icons";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto written = write_file_atomic(dir / "vocalith-tray.png",
                                   std::string_view(reinterpret_cast<const char*>(png->data), png->size));
  if (!written) return std::unexpected(written.error());
  return dir;
}

}  // namespace

void Tray::on_activate(GtkMenuItem*, gpointer data) {
  auto* pair = static_cast<std::pair<Impl*, std::string*>*>(data);
  if (pair->first->config.on_menu) pair->first->config.on_menu(*pair->second);
}

std::expected<void, std::string> Tray::build(TrayConfig config) {
  if (impl_->indicator) return std::unexpected("the tray icon exists already");
  auto dir = icon_folder();
  if (!dir) return std::unexpected(dir.error());
  impl_->config = std::move(config);

  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : impl_->config.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    if (!entry) return std::unexpected("a tray menu item cannot be created");
    auto* id = new std::string(item.id);
    g_signal_connect_data(
        entry, "activate",
        G_CALLBACK(on_activate),
        new std::pair<Impl*, std::string*>(impl_.get(), id),
        [](gpointer data, GClosure*) {
          auto* pair = static_cast<std::pair<Impl*, std::string*>*>(data);
          delete pair->second;
          delete pair;
        },
        GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    gtk_widget_show(entry);
  }
  impl_->menu = menu;

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  AppIndicator* indicator = app_indicator_new_with_path(
      impl_->config.id.c_str(), "vocalith-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
      dir->c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!indicator) return std::unexpected("the tray icon cannot be created");
  app_indicator_set_title(indicator, impl_->config.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl_->indicator = indicator;
  return {};
}

}  // namespace vl::shell::gtk
