/* A hostile accessible application for the accessibility reader's desktop tests: it joins the
 * session's accessibility bus, embeds itself in the registry like any application, and
 * answers for a tree it makes up as it is asked, as large as its arguments say.
 *
 *   fake_accessible_app WINDOWS FANOUT DEPTH MODE CALLS_FILE [SLOW_MS]
 *
 * The application claims WINDOWS windows; below each window every object has FANOUT children,
 * DEPTH levels down. MODE says what is active and focused:
 *   0      nothing: no window is active
 *   1      the windows are active, nothing is focused, so a reader looking for the focus finds
 *          nothing and walks whatever it is given
 *   2      the first object below each window is focused, and nothing below it: a focused
 *          container of a whole tree
 *   field  the first object below each window is focused (a filler, with no text) and so is
 *          its last descendant on the deepest level, an editable text field holding
 *          "FIELD TEXT" with "FIELD" selected: a focus proxy and its field, as Qt has them
 *   list   the first object below each window is a focused tree table with no text, and its
 *          second child a focused table cell with the text "BETA ROW TWO", as GTK 3 marks a
 *          list's cursor cell
 * With SLOW_MS, each call about an object below the first level is answered 30 ms late for
 * SLOW_MS from the first such call, then at once: an application busy for a moment.
 * It prints "ready" once embedded, and keeps the number of calls it has answered in CALLS_FILE
 * (rewritten whole every 50 ms), so a test can tell when a reader has stopped asking.
 *
 * Object paths: the application's root, "w<i>" for window i, "o<level>_<n>" for the n-th
 * object of a level (its children are the next level's n*FANOUT ... n*FANOUT+FANOUT-1). */
#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ROOT_PATH "/org/a11y/atspi/accessible/root"
#define BASE_PATH "/org/a11y/atspi/accessible"

static gint64 windows, fanout, depth;
static gboolean active, focused_container;
static enum { PLAIN, FIELD, LIST } mode = PLAIN;
static gint64 slow_us, slow_since;
static const char* calls_file;
static guint64 calls, calls_written = G_MAXUINT64;
static GDBusNodeInfo* node_info;

#define FIELD_TEXT "FIELD TEXT"
#define FIELD_SELECTED 5 /* "FIELD" */
#define CELL_TEXT "BETA ROW TWO"

static const char introspection[] =
    "<node>"
    " <interface name='org.a11y.atspi.Accessible'>"
    "  <method name='GetChildAtIndex'><arg direction='in' type='i'/><arg direction='out' type='(so)'/></method>"
    "  <method name='GetState'><arg direction='out' type='au'/></method>"
    "  <method name='GetRole'><arg direction='out' type='u'/></method>"
    "  <method name='GetInterfaces'><arg direction='out' type='as'/></method>"
    "  <method name='GetIndexInParent'><arg direction='out' type='i'/></method>"
    "  <property name='ChildCount' type='i' access='read'/>"
    "  <property name='Name' type='s' access='read'/>"
    "  <property name='Description' type='s' access='read'/>"
    "  <property name='Parent' type='(so)' access='read'/>"
    " </interface>"
    " <interface name='org.a11y.atspi.Text'>"
    "  <method name='GetText'><arg direction='in' type='i'/><arg direction='in' type='i'/>"
    "<arg direction='out' type='s'/></method>"
    "  <method name='GetNSelections'><arg direction='out' type='i'/></method>"
    "  <method name='GetSelection'><arg direction='in' type='i'/><arg direction='out' type='i'/>"
    "<arg direction='out' type='i'/></method>"
    "  <property name='CharacterCount' type='i' access='read'/>"
    "  <property name='CaretOffset' type='i' access='read'/>"
    " </interface>"
    "</node>";

/* What a node is: the root (level -1), a window (level 0) or an object (level >= 1). */
typedef struct {
  gint64 level;
  gint64 index;
} Node;

static gboolean parse_node(const char* node, Node* out) {
  if (!node || strcmp(node, "root") == 0) {
    out->level = -1;
    out->index = 0;
    return TRUE;
  }
  if (node[0] == 'w') {
    out->level = 0;
    out->index = g_ascii_strtoll(node + 1, NULL, 10);
    return TRUE;
  }
  long long level = 0, index = 0;
  if (sscanf(node, "o%lld_%lld", &level, &index) == 2) {
    out->level = level;
    out->index = index;
    return TRUE;
  }
  return FALSE;
}

static gint64 child_count(const Node* n) {
  if (n->level < 0) return windows;
  return n->level < depth ? fanout : 0;
}

/* The last descendant of the first object below a window on `level` (1 for that object). */
static gint64 last_below_first(gint64 level) {
  gint64 index = 1;
  for (gint64 l = 1; l < level; ++l) index *= fanout;
  return index - 1;
}

static gboolean is_container(const Node* n) { return mode != PLAIN && n->level == 1 && n->index == 0; }

/* The focused object with text below the focused container, and its text. */
static const char* text_of(const Node* n) {
  if (mode == FIELD && n->level == depth && n->index == last_below_first(depth)) return FIELD_TEXT;
  if (mode == LIST && n->level == 2 && n->index == 1) return CELL_TEXT;
  return NULL;
}

/* An application busy for a moment: late answers about what lies below its first level. */
static void maybe_slow(const Node* n) {
  if (slow_us <= 0 || n->level < 2) return;
  const gint64 now = g_get_monotonic_time();
  if (slow_since == 0) slow_since = now;
  if (now - slow_since < slow_us) g_usleep(30000);
}

static char* child_path(const Node* n, gint64 i) {
  if (n->level < 0) return g_strdup_printf(BASE_PATH "/w%" G_GINT64_FORMAT, i);
  /* Wraps for trees larger than 2^63 objects: no test walks that far. */
  const guint64 k = (guint64)n->index * (guint64)fanout + (guint64)i;
  return g_strdup_printf(BASE_PATH "/o%" G_GINT64_FORMAT "_%" G_GUINT64_FORMAT, n->level + 1, k);
}

static void method_call(GDBusConnection* connection, const char* sender, const char* path, const char* iface,
                        const char* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  (void)connection, (void)sender, (void)iface, (void)data;
  ++calls;
  Node n;
  const char* node = strcmp(path, BASE_PATH) == 0 ? NULL : strrchr(path, '/') + 1;
  if (!parse_node(node, &n)) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject", "no such object");
    return;
  }
  maybe_slow(&n);
  const char* own = g_dbus_connection_get_unique_name(connection);
  const char* text = text_of(&n);
  if (strcmp(iface, "org.a11y.atspi.Text") == 0) {
    if (!text) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    } else if (strcmp(method, "GetText") == 0) {
      gint32 start = 0, end = 0;
      g_variant_get(params, "(ii)", &start, &end);
      const gint32 length = (gint32)strlen(text);
      if (end < 0 || end > length) end = length;
      if (start < 0 || start > end) start = end;
      char* part = g_strndup(text + start, (gsize)(end - start));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", part));
      g_free(part);
    } else if (strcmp(method, "GetNSelections") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", mode == FIELD ? 1 : 0));
    } else if (strcmp(method, "GetSelection") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ii)", 0, mode == FIELD ? FIELD_SELECTED : 0));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
    return;
  }
  if (strcmp(method, "GetChildAtIndex") == 0) {
    gint32 i = 0;
    g_variant_get(params, "(i)", &i);
    if (i < 0 || i >= child_count(&n)) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("((so))", "", "/org/a11y/atspi/null"));
      return;
    }
    char* child = child_path(&n, i);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("((so))", own, child));
    g_free(child);
  } else if (strcmp(method, "GetState") == 0) {
    guint32 low = (1u << ATSPI_STATE_SHOWING) | (1u << ATSPI_STATE_VISIBLE) | (1u << ATSPI_STATE_ENABLED);
    if (n.level == 0 && active) low |= 1u << ATSPI_STATE_ACTIVE;
    if ((n.level == 1 && n.index == 0 && focused_container) || text) {
      low |= (1u << ATSPI_STATE_FOCUSED) | (1u << ATSPI_STATE_FOCUSABLE);
    }
    if (text && mode == FIELD) low |= 1u << ATSPI_STATE_EDITABLE;
    GVariantBuilder states;
    g_variant_builder_init(&states, G_VARIANT_TYPE("au"));
    g_variant_builder_add(&states, "u", low);
    g_variant_builder_add(&states, "u", 0u);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(au)", &states));
  } else if (strcmp(method, "GetRole") == 0) {
    guint32 role = n.level < 0 ? ATSPI_ROLE_APPLICATION : n.level == 0 ? ATSPI_ROLE_FRAME : ATSPI_ROLE_PANEL;
    if (is_container(&n)) role = mode == LIST ? ATSPI_ROLE_TREE_TABLE : ATSPI_ROLE_FILLER;
    if (text) role = mode == LIST ? ATSPI_ROLE_TABLE_CELL : ATSPI_ROLE_TEXT;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", role));
  } else if (strcmp(method, "GetInterfaces") == 0) {
    const char* plain[] = {"org.a11y.atspi.Accessible", NULL};
    const char* field[] = {"org.a11y.atspi.Accessible", "org.a11y.atspi.Text", "org.a11y.atspi.EditableText", NULL};
    const char* cell[] = {"org.a11y.atspi.Accessible", "org.a11y.atspi.Text", NULL};
    const char** ifaces = !text ? plain : mode == FIELD ? field : cell;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", ifaces));
  } else if (strcmp(method, "GetIndexInParent") == 0) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", -1));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

static GVariant* get_property(GDBusConnection* connection, const char* sender, const char* path, const char* iface,
                              const char* property, GError** error, gpointer data) {
  (void)sender, (void)iface, (void)data;
  ++calls;
  Node n;
  const char* node = strcmp(path, BASE_PATH) == 0 ? NULL : strrchr(path, '/') + 1;
  if (!parse_node(node, &n)) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "no such object");
    return NULL;
  }
  maybe_slow(&n);
  if (strcmp(iface, "org.a11y.atspi.Text") == 0) {
    const char* text = text_of(&n);
    if (text && strcmp(property, "CharacterCount") == 0) return g_variant_new_int32((gint32)strlen(text));
    if (text && strcmp(property, "CaretOffset") == 0) return g_variant_new_int32(mode == FIELD ? FIELD_SELECTED : 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", property);
    return NULL;
  }
  if (strcmp(property, "ChildCount") == 0) return g_variant_new_int32((gint32)MIN(child_count(&n), G_MAXINT32));
  if (strcmp(property, "Name") == 0) return g_variant_new_string(n.level < 0 ? "fake accessible app" : "");
  if (strcmp(property, "Description") == 0) return g_variant_new_string("");
  if (strcmp(property, "Parent") == 0) {
    if (n.level < 0) return g_variant_new("(so)", "org.a11y.atspi.Registry", ROOT_PATH);
    return g_variant_new("(so)", g_dbus_connection_get_unique_name(connection), ROOT_PATH);
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", property);
  return NULL;
}

static const GDBusInterfaceVTable vtable = {method_call, get_property, NULL, {0}};

static char** enumerate(GDBusConnection* c, const char* sender, const char* path, gpointer data) {
  (void)c, (void)sender, (void)path, (void)data;
  char** none = g_new0(char*, 2);
  none[0] = g_strdup("root");
  return none;
}

static GDBusInterfaceInfo** introspect(GDBusConnection* c, const char* sender, const char* path, const char* node,
                                       gpointer data) {
  (void)c, (void)sender, (void)path, (void)node, (void)data;
  GDBusInterfaceInfo** infos = g_new0(GDBusInterfaceInfo*, 3);
  infos[0] = g_dbus_interface_info_ref(node_info->interfaces[0]);
  infos[1] = g_dbus_interface_info_ref(node_info->interfaces[1]);
  return infos;
}

static const GDBusInterfaceVTable* dispatch(GDBusConnection* c, const char* sender, const char* path,
                                            const char* iface, const char* node, gpointer* out_data, gpointer data) {
  (void)c, (void)sender, (void)path, (void)node, (void)data;
  *out_data = NULL;
  return strcmp(iface, "org.a11y.atspi.Accessible") == 0 || strcmp(iface, "org.a11y.atspi.Text") == 0 ? &vtable : NULL;
}

static const GDBusSubtreeVTable subtree = {enumerate, introspect, dispatch, {0}};

static gboolean write_calls(gpointer data) {
  (void)data;
  if (calls == calls_written) return G_SOURCE_CONTINUE;
  char text[32];
  snprintf(text, sizeof text, "%" G_GUINT64_FORMAT "\n", calls);
  /* Whole: written beside and renamed over. */
  char* temp = g_strconcat(calls_file, ".new", NULL);
  if (g_file_set_contents(temp, text, -1, NULL) && rename(temp, calls_file) == 0) calls_written = calls;
  g_free(temp);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    fprintf(stderr, "usage: %s WINDOWS FANOUT DEPTH MODE CALLS_FILE [SLOW_MS]\n", argv[0]);
    return 2;
  }
  windows = g_ascii_strtoll(argv[1], NULL, 10);
  fanout = g_ascii_strtoll(argv[2], NULL, 10);
  depth = g_ascii_strtoll(argv[3], NULL, 10);
  mode = strcmp(argv[4], "field") == 0 ? FIELD : strcmp(argv[4], "list") == 0 ? LIST : PLAIN;
  active = strcmp(argv[4], "0") != 0;
  focused_container = strcmp(argv[4], "0") != 0 && strcmp(argv[4], "1") != 0;
  calls_file = argv[5];
  if (argc == 7) slow_us = g_ascii_strtoll(argv[6], NULL, 10) * 1000;

  GError* error = NULL;
  const char* address = g_getenv("AT_SPI_BUS_ADDRESS");
  if (!address || !*address) {
    fprintf(stderr, "fake_accessible_app: AT_SPI_BUS_ADDRESS is not set\n");
    return 1;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION, NULL,
      NULL, &error);
  if (!bus) {
    fprintf(stderr, "fake_accessible_app: %s\n", error->message);
    return 1;
  }
  node_info = g_dbus_node_info_new_for_xml(introspection, NULL);
  if (!g_dbus_connection_register_subtree(bus, BASE_PATH, &subtree, G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES,
                                          NULL, NULL, &error)) {
    fprintf(stderr, "fake_accessible_app: %s\n", error->message);
    return 1;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.atspi.Registry", ROOT_PATH, "org.a11y.atspi.Socket", "Embed",
      g_variant_new("((so))", g_dbus_connection_get_unique_name(bus), ROOT_PATH), NULL, G_DBUS_CALL_FLAGS_NONE, 10000,
      NULL, &error);
  if (!reply) {
    fprintf(stderr, "fake_accessible_app: %s\n", error->message);
    return 1;
  }
  g_variant_unref(reply);
  write_calls(NULL);
  g_timeout_add(50, write_calls, NULL);
  printf("ready\n");
  fflush(stdout);
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
