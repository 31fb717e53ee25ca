/* Loaded by WebKit into each web process of the program. It hands the program's replies and
 * events to the page's bridge as a plain function call in the page's own context.
 *
 * The program could run a script in the page for each message instead, but each such run makes
 * WebKit build and tear down a script context on both sides for its result: 30 telemetry
 * events a second then cost about as much processor time as the page's own work on them. A user
 * message carries the JSON text as data, and here it becomes one string argument. */
#include <string.h>

#include <webkit2/webkit-web-extension.h>

/* The shell's kAppOrigin (gtk_shell.hpp): this module is C and loaded apart from the program. */
#define APP_ORIGIN "vocalith://app"

static gboolean is_app_uri(const char* uri) {
  const size_t n = strlen(APP_ORIGIN);
  if (!uri || strncmp(uri, APP_ORIGIN, n) != 0) return FALSE;
  return uri[n] == '\0' || uri[n] == '/' || uri[n] == '?' || uri[n] == '#';
}

/* The page's context is kept from the moment its window object exists: taking it again for
 * every message would create and drop a wrapper each time, which is the cost this avoids.
 * The document's own origin is read then too, before any script of the page has run: WebKit's
 * error page for a failed address keeps that address as the page's, but its origin is "null". */
static void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                                     gpointer unused) {
  (void)unused;
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* origin = jsc_context_evaluate(context, "self.origin", -1);
  char* text = origin && jsc_value_is_string(origin) ? jsc_value_to_string(origin) : NULL;
  const gboolean app = text && strcmp(text, APP_ORIGIN) == 0;
  g_free(text);
  if (origin) g_object_unref(origin);
  jsc_context_clear_exception(context);
  g_object_set_data(G_OBJECT(page), "vl-app-document", GINT_TO_POINTER(app));
  g_object_set_data_full(G_OBJECT(page), "vl-context", context, g_object_unref);
}

static gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer unused) {
  (void)unused;
  if (strcmp(webkit_user_message_get_name(message), "vl-deliver") != 0) return FALSE;
  JSCContext* context = g_object_get_data(G_OBJECT(page), "vl-context");
  GVariant* text = webkit_user_message_get_parameters(message);
  /* Only the program's own pages hear from the program, whatever got loaded. */
  if (!context || !text || !g_variant_is_of_type(text, G_VARIANT_TYPE_STRING) ||
      !g_object_get_data(G_OBJECT(page), "vl-app-document") || !is_app_uri(webkit_web_page_get_uri(page)))
    return TRUE;
  JSCValue* deliver = jsc_context_get_value(context, "__vlDeliver");
  if (jsc_value_is_function(deliver)) {
    JSCValue* result = jsc_value_function_call(deliver, G_TYPE_STRING, g_variant_get_string(text, NULL), G_TYPE_NONE);
    if (result) g_object_unref(result);
    /* A listener that threw must not leave its exception to the next message. */
    jsc_context_clear_exception(context);
  }
  g_object_unref(deliver);
  return TRUE;
}

static void on_page_created(WebKitWebExtension* extension, WebKitWebPage* page, gpointer unused) {
  (void)extension;
  (void)unused;
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), NULL);
  /* The view goes on running scripts until it hears this, so no message is sent to a web
   * process that could not load the channel. */
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("vl-channel-ready", NULL), NULL, NULL, NULL);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), NULL);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   NULL);
}
