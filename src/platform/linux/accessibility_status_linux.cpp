// The accessibility status on the session bus: the IsEnabled property of org.a11y.Status on
// the accessibility bus launcher (org.a11y.Bus, /org/a11y/bus). The launcher keeps it in the
// desktop's GSettings (org.gnome.desktop.interface toolkit-accessibility) and tells toolkits
// of every change, so Firefox follows it without a restart.
//
// The launcher is never started by these calls (no auto-start): a session without one has
// chosen to run without an accessibility bus, and a bus started here would live on with
// nothing to read it. Each call is synchronous with its own time-out; a launcher that hangs
// costs the caller that long and no more.
#include <gio/gio.h>

#include <fmt/format.h>

#include <memory>

#include "platform/linux/platform_linux.hpp"

namespace vl::platform {

namespace {

constexpr const char* kLauncherName = "org.a11y.Bus";
constexpr const char* kLauncherPath = "/org/a11y/bus";
constexpr const char* kStatusInterface = "org.a11y.Status";
constexpr const char* kProperty = "IsEnabled";

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct GObjectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using BusPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;

class SessionBusAccessibilityStatus final : public AccessibilityStatus {
 public:
  explicit SessionBusAccessibilityStatus(AccessibilityStatusSettings settings) : settings_(settings) {}

  std::expected<bool, std::string> enabled() override {
    auto reply = call("Get", g_variant_new("(ss)", kStatusInterface, kProperty), "(v)");
    if (!reply) return std::unexpected(reply.error());
    GVariant* value = nullptr;
    g_variant_get(reply->get(), "(v)", &value);
    VariantPtr owned(value);
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      return std::unexpected(std::string("the accessibility bus launcher's IsEnabled is not a boolean"));
    }
    return g_variant_get_boolean(value) != FALSE;
  }

  std::expected<void, std::string> set_enabled(bool on) override {
    auto reply = call("Set", g_variant_new("(ssv)", kStatusInterface, kProperty, g_variant_new_boolean(on)), nullptr);
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

 private:
  // One Properties call to the launcher; `parameters` is consumed.
  std::expected<VariantPtr, std::string> call(const char* method, GVariant* parameters, const char* reply_type) {
    GError* raw = nullptr;
    BusPtr bus(settings_.bus_address.empty()
                   ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw)
                   : g_dbus_connection_new_for_address_sync(
                         settings_.bus_address.c_str(),
                         static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                         nullptr, nullptr, &raw));
    if (!bus) {
      g_variant_unref(g_variant_ref_sink(parameters));
      ErrorPtr error(raw);
      return std::unexpected(fmt::format("no session bus: {}", error ? error->message : "unknown error"));
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), kLauncherName, kLauncherPath, "org.freedesktop.DBus.Properties", method, parameters,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        static_cast<gint>(settings_.call_timeout.count()), nullptr, &raw);
    if (reply) return VariantPtr(reply);
    ErrorPtr error(raw);
    return std::unexpected(describe(error.get()));
  }

  std::string describe(const GError* error) const {
    if (!error) return "the accessibility bus launcher failed without a reason";
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      return fmt::format("the accessibility bus launcher ({}) did not answer within {} ms", kLauncherName,
                         settings_.call_timeout.count());
    }
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
      return fmt::format("the session has no accessibility bus (nothing owns {})", kLauncherName);
    }
    return fmt::format("the accessibility bus launcher ({}): {}", kLauncherName, error->message);
  }

  AccessibilityStatusSettings settings_;
};

}  // namespace

std::shared_ptr<AccessibilityStatus> make_session_accessibility_status(AccessibilityStatusSettings settings) {
  return std::make_shared<SessionBusAccessibilityStatus>(settings);
}

}  // namespace vl::platform
