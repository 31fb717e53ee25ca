/*
 * Serves one tray icon as a D-Bus object, with its GTK menu exported beside it through
 * libdbusmenu. create() fills a single Impl, exports the menu and the object and asks for a bus
 * name; the answer about the name comes later, from the main loop. Registration with the watcher
 * goes out once the name is owned and register_with_watcher() has been called, in whichever order
 * the two happen, and a failed call is repeated on a timer. From then on the host reads properties
 * and calls methods, which lead back to the options' click handler and menu. The D-Bus and timer
 * callbacks hold a bare pointer to Impl, so the destructor has to stop them before Impl goes.
 */
#include "shell/gtk/status_notifier.hpp"

#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <utility>
#include <vector>

#include "common/shared_library.hpp"

namespace vl::shell::gtk {

namespace {

// Registration passes just the bus name, so a host looks for the object at this conventional path.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// GDBus checks incoming calls against this description, and on_get_property must return the exact
// type declared here for each property.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The D-Bus menu libraries are loaded with the tray, as the indicator's are (tray.cpp).
struct MenuLibrary {
  // The symbols are looked up by name at run time, so nothing checks these signatures against the
  // library: they must be kept equal to libdbusmenu's own declarations.
  DbusmenuServer* (*server_new)(const gchar*) = nullptr;
  void (*set_root)(DbusmenuServer*, DbusmenuMenuitem*) = nullptr;
  DbusmenuMenuitem* (*parse_menu)(GtkWidget*) = nullptr;
};

const std::expected<MenuLibrary, std::string>& menu_library() {
  // Runs on the first call only. An error is kept like a success, so a failed load is not tried
  // again in this process.
  static const auto library = []() -> std::expected<MenuLibrary, std::string> {
    void* handle = open_shared_library("libdbusmenu-gtk3.so.4");
    if (!handle) return std::unexpected("the tray's menu library cannot be loaded");
    MenuLibrary lib;
    // The server is libdbusmenu-glib's, found through the GTK library's dependencies.
    bool complete = bind_function(handle, lib.server_new, "dbusmenu_server_new");
    // The call stands left of && so that it runs even after an earlier lookup failed; one failure
    // keeps `complete` false to the end.
    complete = bind_function(handle, lib.set_root, "dbusmenu_server_set_root") && complete;
    complete = bind_function(handle, lib.parse_menu, "dbusmenu_gtk_parse_menu_structure") && complete;
    if (!complete) return std::unexpected("the tray's menu library lacks the functions the tray needs");
    return lib;
  }();
  return library;
}

// The icon as the item's pixmaps (a(iiay): width, height, ARGB32 in network byte order), in a
// few sizes so that a host need not scale the large one down itself.
GVariant* icon_pixmaps(const std::filesystem::path& file) {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  // An unreadable file leaves `source` null: the loop ends at once and the result is an empty
  // array, never null, so on_get_property can take a reference without a check.
  GdkPixbuf* source = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  for (const int size : std::array{22, 32, 64, 128}) {
    if (!source) break;
    GdkPixbuf* pixbuf = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_BILINEAR);
    if (!pixbuf) continue;
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    // Rows may be padded, so the next row is found by the stride: 22 pixels of 3 channels are 66
    // bytes, yet the row may take 68.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::vector<guchar> argb;
    argb.reserve(static_cast<size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        // Written byte by byte, so the order is the same on any processor: an opaque pixel of red
        // 10, green 20, blue 30 becomes 255, 10, 20, 30. Without an alpha channel p[3] would
        // belong to the next pixel, hence the fixed 255.
        argb.insert(argb.end(), {alpha ? p[3] : guchar{255}, p[0], p[1], p[2]});
      }
    }
    // The byte array copies `argb`, which dies with this pass, and "@ay" hands the new variant
    // over to the builder.
    g_variant_builder_add(&pixmaps, "(ii@ay)", size, size,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    g_object_unref(pixbuf);
  }
  if (source) g_object_unref(source);
  // The builder's result is floating; sinking it gives the caller a reference of its own, which
  // ~StatusNotifierItem drops.
  return g_variant_ref_sink(g_variant_builder_end(&pixmaps));
}

}  // namespace

struct StatusNotifierItem::Impl {
  StatusNotifierOptions options;
  GDBusConnection* bus = nullptr;
  std::string bus_name;
  guint object_id = 0;
  guint name_id = 0;
  // Follows the two name callbacks in create(), and decides whether register_with_watcher() may
  // send at once.
  bool name_owned = false;
  // Remembers a request made before the name was owned. It is not cleared after sending, so
  // gaining the name again registers again.
  bool registration_wanted = false;
  DbusmenuServer* menu_server = nullptr;
  GVariant* pixmaps = nullptr;

  GCancellable* pending = nullptr;  // the registration call under way, cancelled with the item
  // Non-zero only while a retry timer is waiting, so it can be handed to g_source_remove whenever
  // it is set.
  guint retry_source = 0;
  int tries_left = 0;

  // A watcher takes its bus name a moment before it serves its object, so a registration sent
  // right as the name appears can find nothing there: it is sent again, for a few seconds.
  void send_registration() {
    // At most one call counts: a newer one cancels the one before it. `pending` also stays set
    // after its call has finished, when cancelling it has no effect.
    if (pending) {
      g_cancellable_cancel(pending);
      g_object_unref(pending);
    }
    pending = g_cancellable_new();
    g_dbus_connection_call(bus, kStatusNotifierWatcher, "/StatusNotifierWatcher", kStatusNotifierWatcher,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, pending, on_registered, this);
  }

  // `data` may be touched only after a cancelled call has been ruled out: the destructor cancels
  // and then frees Impl, while this callback still arrives later from the main loop.
  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    if (!error) return;
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      auto* impl = static_cast<Impl*>(data);
      // Counts the attempt that just failed. From 20, the first failure leaves 19 and waits 250
      // ms; the twentieth leaves 0 and warns, after 19 waits or about 4.75 seconds plus the calls
      // themselves.
      if (--impl->tries_left > 0) {
        impl->retry_source = g_timeout_add(
            250,
            [](gpointer data) {
              auto* impl = static_cast<Impl*>(data);
              // Returning G_SOURCE_REMOVE ends this timer, so its id is forgotten first; otherwise
              // a later g_source_remove would be given an id that no longer exists.
              impl->retry_source = 0;
              impl->send_registration();
              return G_SOURCE_REMOVE;
            },
            impl);
      } else {
        spdlog::warn("the tray item is not registered: {}", error->message);
      }
    }
    g_error_free(error);
  }
};

namespace {

using Impl = StatusNotifierItem::Impl;

// A host that does not read the exported menu asks the program to open it at a point of the
// screen, (0, 0) where it has none: then the menu opens at the pointer. No pointer event comes
// with the request, so a press of the pointer stands in for it (GTK takes its grab from it).
void open_menu_at(GtkMenu* menu, int x, int y) {
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = display ? gdk_seat_get_pointer(gdk_display_get_default_seat(display)) : nullptr;
  if (!pointer) return;
  if (x == 0 && y == 0) gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkWindow* root = gdk_get_default_root_window();
  GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
  // The event owns its window and gdk_event_free releases it, so it needs a reference of its own.
  press->button.window = GDK_WINDOW(g_object_ref(root));
  press->button.time = GDK_CURRENT_TIME;
  press->button.button = GDK_BUTTON_SECONDARY;
  press->button.x = press->button.x_root = x;
  press->button.y = press->button.y_root = y;
  gdk_event_set_device(press, pointer);
  // A one-pixel rectangle stands for the point. Both anchors are the north-west corner, so for
  // (300, 10) the menu's top left corner goes there and it extends right and down.
  const GdkRectangle at{x, y, 1, 1};
  gtk_menu_popup_at_rect(menu, root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, press);
  gdk_event_free(press);
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // The caller (the panel) is answered first: what a click does is the program's business.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  const std::string_view name = method;
  // Scroll, and a click or menu request with no handler or menu set, matches no branch: the caller
  // has its answer and nothing more happens.
  if (name == "Activate" && impl->options.on_click) {
    impl->options.on_click(TrayButton::left);
  } else if (name == "SecondaryActivate" && impl->options.on_click) {
    impl->options.on_click(TrayButton::middle);
  } else if (name == "ContextMenu" && impl->options.menu) {
    gint32 x = 0, y = 0;
    // GDBus has already checked the arguments against kItemXml, so they can be unpacked as two
    // integers without a test.
    g_variant_get(parameters, "(ii)", &x, &y);
    open_menu_at(impl->options.menu, x, y);
  }
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const auto& options = impl->options;
  const std::string_view name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(options.id.c_str());
  if (name == "Title") return g_variant_new_string(options.title.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  // Folder and name together lead a host to the file: "/run/x/vocalith-tray.png" gives the path
  // "/run/x" and the name "vocalith-tray".
  if (name == "IconThemePath") return g_variant_new_string(options.icon_file.parent_path().c_str());
  if (name == "IconName") return g_variant_new_string(options.icon_file.stem().c_str());
  // GDBus drops one reference to what it gets, so the cached variant is returned with an extra
  // one; without it the first read would use up Impl's own.
  if (name == "IconPixmap") return g_variant_ref(impl->pixmaps);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
    // An empty array has no element to take its type from, so the type is spelled out.
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  }
  if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (name == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         options.title.c_str(), "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  // Must be the path the menu server was created with in create().
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  // Each property in kItemXml has a branch above; one added there alone would end here. A null
  // return requires the error to be set.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

}  // namespace

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Also runs for an item that create() gave up halfway, so each part is released only if it was
// set. The timer and the call stop first, and the connection goes last because unregistering the
// object still needs it.
StatusNotifierItem::~StatusNotifierItem() {
  if (impl_->retry_source) g_source_remove(impl_->retry_source);
  if (impl_->pending) {
    g_cancellable_cancel(impl_->pending);
    g_object_unref(impl_->pending);
  }
  if (impl_->name_id) g_bus_unown_name(impl_->name_id);
  if (impl_->object_id) g_dbus_connection_unregister_object(impl_->bus, impl_->object_id);
  if (impl_->menu_server) g_object_unref(impl_->menu_server);
  if (impl_->pixmaps) g_variant_unref(impl_->pixmaps);
  if (impl_->bus) g_object_unref(impl_->bus);
}

std::expected<std::unique_ptr<StatusNotifierItem>, std::string> StatusNotifierItem::create(
    GDBusConnection* bus, StatusNotifierOptions options) {
  const auto& lib = menu_library();
  if (!lib) return std::unexpected(lib.error());
  // Parsed once and kept for the life of the process, shared by later items.
  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  if (!node) return std::unexpected("the tray item's interface cannot be read");

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->bus = G_DBUS_CONNECTION(g_object_ref(bus));
  impl->pixmaps = icon_pixmaps(impl->options.icon_file);
  // The item lives as long as the program: the name carries the process id, as hosts expect.
  impl->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  // From here an early return destroys `item`, which undoes whatever was set up so far. Impl is on
  // the heap, so `self` stays valid for the callbacks when the item's pointer is moved to the
  // caller.
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(std::move(impl)));
  Impl* self = item->impl_.get();

  // The menu server exports on the session bus it looks up itself, the one `bus` is.
  self->menu_server = lib->server_new(kMenuPath);
  if (!self->menu_server) return std::unexpected("the tray menu cannot be exported");
  // With no parsed root the item is still created, only without menu content. The server keeps its
  // own reference to the root, so ours is dropped.
  if (DbusmenuMenuitem* root = lib->parse_menu(GTK_WIDGET(self->options.menu))) {
    lib->set_root(self->menu_server, root);
    g_object_unref(root);
  }

  // There is no setter because kItemXml declares the properties read-only.
  static const GDBusInterfaceVTable vtable{on_method, on_get_property, nullptr, {}};
  GError* error = nullptr;
  self->object_id = g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable, self,
                                                      nullptr, &error);
  if (!self->object_id) {
    std::string text = fmt::format("the tray item cannot be exported: {}", error ? error->message : "");
    g_clear_error(&error);
    return std::unexpected(text);
  }
  // Without queueing, a name already taken is reported through the second callback instead of
  // leaving the item waiting for it.
  self->name_id = g_bus_own_name_on_connection(
      bus, self->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        impl->name_owned = true;
        if (impl->registration_wanted) impl->send_registration();
      },
      [](GDBusConnection*, const gchar* name, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // Reached both when the name was refused and when it is lost later; only a refusal, with
        // name_owned still false, is worth the warning.
        if (!impl->name_owned) spdlog::warn("the tray item's bus name {} cannot be owned", name);
        impl->name_owned = false;
      },
      self, nullptr);
  return item;
}

void StatusNotifierItem::register_with_watcher() {
  impl_->registration_wanted = true;
  impl_->tries_left = 20;
  // A retry left from an earlier request would send a second registration and cancel the new one,
  // so it is removed and the count starts afresh.
  if (impl_->retry_source) g_source_remove(std::exchange(impl_->retry_source, 0));
  // If the name is not owned yet, the name-acquired callback in create() sees registration_wanted
  // and sends instead.
  if (impl_->name_owned) impl_->send_registration();
}

}  // namespace vl::shell::gtk
