#include "shell/gtk/web_view.hpp"

#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

#include "shell/gtk/assets.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/input_order.hpp"
#include "shell/gtk/trusted_folders.hpp"
#include "shell/gtk/webkit_quirks.hpp"

namespace vl::shell::gtk {
namespace {

constexpr const char* kScheme = "vocalith";
constexpr const char* kHandlerName = "vocalith";

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  const EmbeddedAsset* asset = is_app_uri(uri) ? find_asset(path) : nullptr;
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes are static: the stream borrows them.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
  const std::string mime(mime_type_for(asset->path));
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->size), mime.c_str());
  g_object_unref(stream);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  if (uri && is_app_uri(uri)) return FALSE;
  spdlog::warn("web view: blocked navigation to {}", uri ? uri : "(none)");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// WebKit shows its own error document when a load fails (an address of the app that does not
// exist, say). That document is not the app's, yet it would sit in the window in its place:
// the window keeps the page it had.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  spdlog::warn("web view: {} did not load: {}", uri ? uri : "(none)", error ? error->message : "?");
  return TRUE;
}

struct ReceiverBox {
  WebKitWebView* view;
  std::string token;
  BridgeReceiver receiver;
};

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* box = static_cast<ReceiverBox*>(data);
  // Only the program's own pages may reach the program, whatever got loaded.
  const char* uri = webkit_web_view_get_uri(box->view);
  if (!uri || !is_app_uri(uri)) {
    spdlog::warn("web view: bridge message from a foreign page dropped");
    return;
  }
  auto text = script_message_text(result);
  // Without the token the message comes from a frame that is not the program's page.
  if (!text || text->size() <= box->token.size() || !text->starts_with(box->token) ||
      (*text)[box->token.size()] != '\n') {
    spdlog::warn("web view: bridge message without the page's token dropped");
    return;
  }
  // Taken off in place: a message may be megabytes, and a copy of it would be one more.
  text->erase(0, box->token.size() + 1);
  box->receiver(box->view, std::move(*text));
}

// The folder of the running program, where the page channel is built and installed beside it.
std::filesystem::path own_program_folder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
  if (std::string_view(webkit_user_message_get_name(message)) != "vl-channel-ready") return FALSE;
  if (!page_channel_up(view)) spdlog::info("web view: page channel ready");
  set_page_channel_up(view, true);
  return TRUE;
}

// A new web process announces its channel again; until then messages go by script.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  set_page_channel_up(view, false);
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  uri.remove_prefix(kAppOrigin.size());
  return uri.empty() || uri.front() == '/' || uri.front() == '?' || uri.front() == '#';
}

WebKitWebContext* make_web_context(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir,
                                   const std::filesystem::path& program_dir) {
  auto data_ok = open_private_folder(data_dir);
  auto cache_ok = data_ok ? open_private_folder(cache_dir) : data_ok;
  WebKitWebsiteDataManager* data = nullptr;
  if (cache_ok) {
    data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                           cache_dir.c_str(), nullptr);
  } else {
    // WebKit would keep its storage salt, cookies and caches where another account can read
    // or plant them: the pages run without stored data this time instead.
    spdlog::warn("web view: {}; the pages keep no data this time", cache_ok.error());
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // A small memory cache, not none: each page names its shared script chunk for preloading, and
  // without a cache the preloaded copy is dropped and the chunk fetched again before the page
  // can run; the pill's page then also takes the chunk and the stylesheet from memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  const auto channel = page_channel_folder(program_dir.empty() ? own_program_folder() : program_dir);
  if (channel) {
    webkit_web_context_set_web_extensions_directory(context, channel->c_str());
  } else {
    spdlog::warn("web view: page channel not loaded ({}); messages reach the pages by script", channel.error());
  }
  webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  return context;
}

WebKitWebView* make_web_view(WebKitWebContext* context, WebKitWebView* related, bool transparent,
                             const MessageBounds& bounds, BridgeReceiver receiver) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string token = make_bridge_token();
  WebKitUserScript* script = webkit_user_script_new(
      bridge_script(token, bounds).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  // A transparent page (the pill) is composited: drawn without layers, WebKit blends each
  // repaint over the previous frame, so the pill's smaller forms show over the remains of the
  // larger ones. The opaque main panel needs no GL.
  webkit_settings_set_hardware_acceleration_policy(
      settings, transparent ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  GObject* object = related
      ? static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                           "user-content-manager", content, "settings", settings, nullptr))
      : static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  auto* view = WEBKIT_WEB_VIEW(object);

  auto* box = new ReceiverBox{view, std::move(token), std::move(receiver)};
  g_signal_connect_data(content, "script-message-received::vocalith", G_CALLBACK(on_script_message), box,
                        [](gpointer data, GClosure*) { delete static_cast<ReceiverBox*>(data); },
                        GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler(content, kHandlerName);
  keep_input_order(view, content);
  g_object_unref(content);  // the view holds it

  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  if (transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  return view;
}

bool page_channel_up(WebKitWebView* view) { return g_object_get_data(G_OBJECT(view), "vl-channel") != nullptr; }

void set_page_channel_up(WebKitWebView* view, bool up) {
  g_object_set_data(G_OBJECT(view), "vl-channel", up ? GINT_TO_POINTER(1) : nullptr);
}

void deliver_to_page(WebKitWebView* view, const std::string& message) {
  // Either way the message travels as a string and is parsed by the page: data, never code.
  // Both ways share the view's one connection to its web process, so the order holds when
  // the channel comes up between two messages.
  if (page_channel_up(view)) {
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new("vl-deliver", g_variant_new_string(message.c_str())), nullptr, nullptr,
        nullptr);
    return;
  }
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "m", "s", message.c_str());
  // WebKit only borrows the arguments: left floating, every message (snapshots included) would
  // stay in memory for the life of the program.
  GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&args));
  webkit_web_view_call_async_javascript_function(view, "if (window.__vlDeliver) window.__vlDeliver(m);", -1,
                                                 arguments, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
}

}  // namespace vl::shell::gtk
