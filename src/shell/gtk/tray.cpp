#include "shell/gtk/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <string>

#include "common/fs.hpp"
#include "common/shared_library.hpp"
#include "shell/gtk/assets.hpp"
#include "shell/gtk/single_instance.hpp"

namespace vl::shell::gtk {

struct Tray::Impl {
  TrayConfig config;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::filesystem::path icon_file;
};

Tray::Tray() : impl_(std::make_unique<Impl>()) {}

Tray::~Tray() {
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (!impl_->icon_file.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->icon_file.parent_path(), ec);
  }
}

namespace {

// AppIndicator, with the D-Bus menu and indicator libraries under it, is loaded when the tray
// is built rather than with the program: that is five libraries fewer for the loader before
// the main window can start, and the tray is built once the main page is on its way.
struct IndicatorLibrary {
  GType (*get_type)() = nullptr;
  void (*set_title)(AppIndicator*, const gchar*) = nullptr;
  void (*set_menu)(AppIndicator*, GtkMenu*) = nullptr;
  void (*set_secondary_activate_target)(AppIndicator*, GtkWidget*) = nullptr;
  void (*set_status)(AppIndicator*, AppIndicatorStatus) = nullptr;
};

// The loaded library, or an error saying why it is not there. Loaded once, never unloaded.
const std::expected<IndicatorLibrary, std::string>& indicator_library() {
  static const auto library = []() -> std::expected<IndicatorLibrary, std::string> {
    void* handle = open_shared_library("libayatana-appindicator3.so.1");
    if (!handle) return std::unexpected("the tray library cannot be loaded");
    IndicatorLibrary lib;
    bool complete = bind_function(handle, lib.get_type, "app_indicator_get_type");
    complete = bind_function(handle, lib.set_title, "app_indicator_set_title") && complete;
    complete = bind_function(handle, lib.set_menu, "app_indicator_set_menu") && complete;
    complete = bind_function(handle, lib.set_secondary_activate_target,
                             "app_indicator_set_secondary_activate_target") && complete;
    complete = bind_function(handle, lib.set_status, "app_indicator_set_status") && complete;
    if (!complete) return std::unexpected("the tray library lacks the functions the tray needs");
    return lib;
  }();
  return library;
}

// The indicator with the program's own XEmbed fallback: AppIndicator's built-in fallback opens
// the menu on every click, so the icon could never bring the main window back. Ours reports a
// left click as the icon's activation and opens the menu on a right click.
struct VlIndicator {
  AppIndicator parent;
};
struct VlIndicatorClass {
  AppIndicatorClass parent_class;
};

Tray::Impl* impl_of(AppIndicator* indicator) {
  return static_cast<Tray::Impl*>(g_object_get_data(G_OBJECT(indicator), "vl-tray"));
}

void report_click(Tray::Impl* impl, TrayButton button) {
  if (impl && impl->config.on_icon) {
    impl->config.on_icon({.kind = TrayIconEvent::Kind::click, .button = button, .state = TrayButtonState::up});
  }
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
GtkStatusIcon* vl_indicator_fallback(AppIndicator* indicator) {
  Tray::Impl* impl = impl_of(indicator);
  if (!impl) return nullptr;
  // Named by GTK's default (the program's class): naming it re-creates the shown icon's window,
  // which the tray host then maps behind GDK's back (a Gdk-CRITICAL at every start).
  GtkStatusIcon* icon = gtk_status_icon_new_from_file(impl->icon_file.c_str());
  gtk_status_icon_set_tooltip_text(icon, impl->config.tooltip.c_str());
  gtk_status_icon_set_title(icon, impl->config.tooltip.c_str());
  g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                     report_click(impl_of(static_cast<AppIndicator*>(data)), TrayButton::left);
                   }), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                     Tray::Impl* impl = impl_of(static_cast<AppIndicator*>(data));
                     if (impl && impl->menu) gtk_menu_popup_at_pointer(GTK_MENU(impl->menu), nullptr);
                   }), indicator);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer data) {
                     if (event->button == GDK_BUTTON_MIDDLE) report_click(impl_of(static_cast<AppIndicator*>(data)), TrayButton::middle);
                     return FALSE;
                   }), indicator);
  return icon;
}

void vl_indicator_unfallback(AppIndicator*, GtkStatusIcon* icon) {
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}
G_GNUC_END_IGNORE_DEPRECATIONS

GType vl_indicator_get_type() {
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(VlIndicatorClass);
    info.class_init = [](gpointer klass, gpointer) {
      auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
      indicator_class->fallback = vl_indicator_fallback;
      indicator_class->unfallback = vl_indicator_unfallback;
    };
    info.instance_size = sizeof(VlIndicator);
    return g_type_register_static(indicator_library()->get_type(), "VlTrayIndicator", &info, GTypeFlags{});
  }();
  return type;
}

// AppIndicator loads icons by name from a folder: put the embedded icon in a private one,
// one per process, so that two processes starting at once never write the same file.
std::expected<std::filesystem::path, std::string> icon_folder() {
  const EmbeddedAsset* png = find_asset("icons/128x128.png");
  if (!png) return std::unexpected("the application icon is missing");
  std::filesystem::path dir = default_runtime_dir() / fmt::format("vocalith-icons-{}", ::getpid());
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
  const auto& lib = indicator_library();
  if (!lib) return std::unexpected(lib.error());
  auto dir = icon_folder();
  if (!dir) return std::unexpected(dir.error());
  impl_->config = std::move(config);

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* activation_item = nullptr;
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
    if (item.id == impl_->config.activation_item) activation_item = entry;
  }
  impl_->menu = menu;

  impl_->icon_file = *dir / "vocalith-tray.png";

  // The object is built unconnected: the fallback needs the tray's data before the
  // indicator first looks for a host.
  auto* indicator = static_cast<AppIndicator*>(g_object_new(
      vl_indicator_get_type(), "id", impl_->config.id.c_str(), "category", "ApplicationStatus",
      "icon-name", "vocalith-tray", "icon-theme-path", dir->c_str(), nullptr));
  if (!indicator) return std::unexpected("the tray icon cannot be created");
  g_object_set_data(G_OBJECT(indicator), "vl-tray", impl_.get());
  lib->set_title(indicator, impl_->config.tooltip.c_str());
  lib->set_menu(indicator, GTK_MENU(menu));
  // A StatusNotifier host opens the menu on a click and sends the icon's activation as the
  // secondary activation (usually a middle click): it runs the configured item.
  if (activation_item) lib->set_secondary_activate_target(indicator, activation_item);
  lib->set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl_->indicator = indicator;
  return {};
}

}  // namespace vl::shell::gtk
