#include "shell/gtk/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <string>

#include "common/fs.hpp"
#include "common/shared_library.hpp"
#include "shell/gtk/assets.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/gtk/status_notifier.hpp"

namespace vl::shell::gtk {

struct Tray::Impl {
  TrayConfig config;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::filesystem::path icon_file;
  GDBusConnection* bus = nullptr;
  guint watcher_watch = 0;
  std::unique_ptr<StatusNotifierItem> item;
};

Tray::Tray() : impl_(std::make_unique<Impl>()) {}

Tray::~Tray() {
  if (impl_->watcher_watch) g_bus_unwatch_name(impl_->watcher_watch);
  impl_->item.reset();
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->menu) g_object_unref(impl_->menu);
  if (impl_->bus) g_object_unref(impl_->bus);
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

namespace {

// The icon where no StatusNotifier watcher is: the indicator, which then shows the XEmbed icon.
void show_indicator(Tray::Impl& impl) {
  if (impl.indicator) return;
  // The object is built unconnected: the fallback needs the tray's data before the
  // indicator first looks for a host.
  auto* indicator = static_cast<AppIndicator*>(g_object_new(
      vl_indicator_get_type(), "id", impl.config.id.c_str(), "category", "ApplicationStatus", "icon-name",
      impl.icon_file.stem().c_str(), "icon-theme-path", impl.icon_file.parent_path().c_str(), nullptr));
  if (!indicator) {
    spdlog::error("the tray icon cannot be created");
    return;
  }
  g_object_set_data(G_OBJECT(indicator), "vl-tray", &impl);
  const auto& lib = *indicator_library();
  lib.set_title(indicator, impl.config.tooltip.c_str());
  lib.set_menu(indicator, GTK_MENU(impl.menu));
  lib.set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl.indicator = indicator;
}

// A watcher on the bus: the program's own StatusNotifier item takes the indicator's place.
// The indicator would register a menu-only item whose every click opens the menu, so the icon
// could never bring the main window back; with it goes its XEmbed icon.
void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto& impl = *static_cast<Tray::Impl*>(data);
  if (!impl.item) {
    auto item = StatusNotifierItem::create(
        impl.bus, {.id = impl.config.id,
                   .title = impl.config.tooltip,
                   .icon_file = impl.icon_file,
                   .menu = GTK_MENU(impl.menu),
                   .on_click = [&impl](TrayButton button) { report_click(&impl, button); }});
    if (!item) {
      spdlog::error("{}", item.error());
      show_indicator(impl);
      return;
    }
    impl.item = std::move(*item);
  }
  if (impl.indicator) {
    g_object_unref(impl.indicator);
    impl.indicator = nullptr;
  }
  // Every watcher that appears (a panel restarted) starts with no items: register again.
  impl.item->register_with_watcher();
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  show_indicator(*static_cast<Tray::Impl*>(data));
}

}  // namespace

std::expected<void, std::string> Tray::build(TrayConfig config) {
  if (impl_->menu) return std::unexpected("the tray icon exists already");
  const auto& lib = indicator_library();
  if (!lib) return std::unexpected(lib.error());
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
  // Held by the tray: the indicator and the item come and go with the watcher.
  impl_->menu = GTK_WIDGET(g_object_ref_sink(menu));
  impl_->icon_file = *dir / "vocalith-tray.png";

  // The icon's kind follows the StatusNotifier watcher, which a panel may start after the
  // program (both started at login) or restart; without a session bus there is no watcher.
  impl_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!impl_->bus) {
    show_indicator(*impl_);
    return impl_->indicator ? std::expected<void, std::string>{}
                            : std::unexpected("the tray icon cannot be created");
  }
  impl_->watcher_watch = g_bus_watch_name_on_connection(impl_->bus, kStatusNotifierWatcher,
                                                        G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                                        on_watcher_vanished, impl_.get(), nullptr);
  return {};
}

}  // namespace vl::shell::gtk
