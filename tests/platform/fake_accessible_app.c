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
 *   beside the first object below each window is a focused, editable table with no text that
 *          claims 2^31-1 children, and the first child of its next sibling a focused editable
 *          paragraph holding "EDIT LINE" with "EDIT" selected: a spreadsheet's sheet and the
 *          line a cell of it is edited in, focused together in separate parts of the window
 *   beside-later  as beside, the paragraph focused only from the first SIGUSR1 on: the cell's
 *          editing begins after the application has been asked
 *   cell-beside, cell-beside-later  as beside and beside-later, the first object a focused
 *          table cell holding "BETA ROW TWO" (not editable, FANOUT children): a list's cursor
 *          cell, named before the field
 *   inner  the first object below each window is a focused, editable paragraph holding
 *          "ANCHOR", with no selection, and its last descendant on the deepest level a focused,
 *          editable paragraph holding "COMMENT TEXT" with "COMMENT" selected: a comment being
 *          edited below the paragraph holding its anchor. The outer paragraph offers the
 *          collection interface, which names the inner one.
 *   blocks the first object below each window is a focused web document with no text and no
 *          editable state; its children are paragraphs holding "HELLO", "WORLD", "AFTER" ...,
 *          whose text attributes' defaults say editable:true, the first two wholly selected, the caret
 *          at the end of the second (the others say -1): a WebKitGTK view made editable
 *   plug   the first window offers the collection interface and says none of its objects is
 *          focused; its first object is a socket (no state at all), whose one child is on a
 *          second connection to the bus, as a WebKitGTK page is in its web process: a plug
 *          (no state), a focused scroll pane, a focused document and below it, on the deepest
 *          level, a focused entry holding "PAGE TEXT" with "PAGE" selected. The page's objects
 *          offer the collection interface, which names the next focused object below them.
 *          The application's toolkit is "gtk".
 *   moving the first two objects below each window are fields holding "LEFT FIELD" and "NEXT
 *          FIELD", the first focused until its text is read a second time: that read is
 *          answered, then the focus is on the next field, as when the user tabs on while a
 *          question about the field is being answered
 * With SLOW_MS, each call about an object below the first level is answered 30 ms late for
 * SLOW_MS from the first such call, then at once: an application busy for a moment.
 * It prints "ready" once embedded, and keeps the number of calls it has answered in CALLS_FILE
 * (rewritten whole every 50 ms), so a test can tell when a reader has stopped asking.
 *
 * Object paths: the application's root, "w<i>" for window i, "o<level>_<n>" for the n-th
 * object of a level (its children are the next level's n*FANOUT ... n*FANOUT+FANOUT-1); in
 * plug mode the page's objects are "p<level>_<n>", the plug on level 2, the scroll pane on 3,
 * the document on 4 and its descendants on levels 5 to 4+DEPTH, FANOUT children each. */
#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ROOT_PATH "/org/a11y/atspi/accessible/root"
#define BASE_PATH "/org/a11y/atspi/accessible"

static gint64 windows, fanout, depth;
static gboolean active, focused_container;
static enum { PLAIN, FIELD, LIST, BESIDE, PLUG, INNER, BLOCKS } mode = PLAIN;
static gboolean cell_first;              /* beside: the first object is a table cell with text */
static gboolean editing = TRUE;          /* beside: the paragraph is focused */
static GDBusConnection* app_connection;  /* the application's connection to the bus */
static GDBusConnection* page_connection; /* plug: the page's own connection to the bus */
static gint64 slow_us, slow_since;
static gboolean moving, moved; /* moving: the focus has moved to the next field */
static int left_reads;         /* moving: reads of the first field's text */
static const char* calls_file;
static guint64 calls, calls_written = G_MAXUINT64;
static GDBusNodeInfo* node_info;

#define FIELD_TEXT "FIELD TEXT"
#define FIELD_SELECTED 5 /* "FIELD" */
#define CELL_TEXT "BETA ROW TWO"
#define LINE_TEXT "EDIT LINE"
#define LINE_SELECTED 4 /* "EDIT" */
#define ANCHOR_TEXT "ANCHOR"
#define COMMENT_TEXT "COMMENT TEXT"
#define COMMENT_SELECTED 7 /* "COMMENT" */
#define PAGE_TEXT "PAGE TEXT"
#define PAGE_SELECTED 4 /* "PAGE" */
#define PAGE_DOCUMENT 4 /* the document's level below the page's plug */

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
    "  <method name='GetAttributeRun'><arg direction='in' type='i'/><arg direction='in' type='b'/>"
    "<arg direction='out' type='a{ss}'/><arg direction='out' type='i'/><arg direction='out' type='i'/></method>"
    "  <property name='CharacterCount' type='i' access='read'/>"
    "  <property name='CaretOffset' type='i' access='read'/>"
    " </interface>"
    " <interface name='org.a11y.atspi.Collection'>"
    "  <method name='GetMatches'><arg direction='in' type='(aiia{ss}iaiiasib)'/><arg direction='in' type='u'/>"
    "<arg direction='in' type='i'/><arg direction='in' type='b'/><arg direction='out' type='a(so)'/></method>"
    " </interface>"
    " <interface name='org.a11y.atspi.Application'>"
    "  <property name='ToolkitName' type='s' access='read'/>"
    " </interface>"
    "</node>";

/* What a node is: the root (level -1), a window (level 0) or an object (level >= 1), of the
 * application or of the page it embeds. */
typedef struct {
  gint64 level;
  gint64 index;
  gboolean page;
} Node;

static gboolean parse_node(const char* node, Node* out) {
  out->page = FALSE;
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
  char kind = 0;
  if (sscanf(node, "%c%lld_%lld", &kind, &level, &index) == 3 && (kind == 'o' || (kind == 'p' && mode == PLUG))) {
    out->level = level;
    out->index = index;
    out->page = kind == 'p';
    return TRUE;
  }
  return FALSE;
}

static gboolean is_socket(const Node* n) { return mode == PLUG && !n->page && n->level == 1 && n->index == 0; }

static gint64 child_count(const Node* n) {
  if (n->level < 0) return windows;
  if (is_socket(n)) return 1;
  if (n->page) {
    if (n->level < PAGE_DOCUMENT) return n->index == 0 ? 1 : 0;
    return n->level < PAGE_DOCUMENT + depth ? fanout : 0;
  }
  if (mode == BESIDE && !cell_first && n->level == 1 && n->index == 0) return G_MAXINT32;
  return n->level < depth ? fanout : 0;
}

/* The last descendant of the first object below a window on `level` (1 for that object). */
static gint64 last_below_first(gint64 level) {
  gint64 index = 1;
  for (gint64 l = 1; l < level; ++l) index *= fanout;
  return index - 1;
}

static gboolean is_container(const Node* n) {
  return (mode == FIELD || mode == LIST || mode == BESIDE || mode == INNER || mode == BLOCKS) && !n->page &&
         n->level == 1 && n->index == 0;
}

/* blocks: a paragraph of the document, with its number. */
static gboolean is_block(const Node* n, gint64* number) {
  if (mode != BLOCKS || n->page || n->level != 2 || n->index >= fanout) return FALSE;
  *number = n->index;
  return TRUE;
}

static const char* const block_texts[] = {"HELLO", "WORLD", "AFTER"};

/* The page's entry: the last descendant of its document on the deepest level. */
static gboolean is_page_entry(const Node* n) {
  return n->page && n->level == PAGE_DOCUMENT + depth && n->index == last_below_first(depth + 1);
}

/* The focused object with text below (or beside) the focused container, and its text. */
static const char* text_of(const Node* n) {
  if (n->page) return is_page_entry(n) ? PAGE_TEXT : NULL;
  gint64 block = 0;
  if (is_block(n, &block)) return block_texts[MIN(block, 2)];
  if (mode == INNER && is_container(n)) return ANCHOR_TEXT;
  if (mode == INNER && n->level == depth && n->index == last_below_first(depth)) return COMMENT_TEXT;
  if (mode == BESIDE && cell_first && is_container(n)) return CELL_TEXT;
  if (mode == FIELD && n->level == depth && n->index == last_below_first(depth)) return FIELD_TEXT;
  if (mode == LIST && n->level == 2 && n->index == 1) return CELL_TEXT;
  if (mode == BESIDE && n->level == 2 && n->index == fanout) return LINE_TEXT;
  if (moving && n->level == 1 && n->index <= 1) return n->index == 0 ? "LEFT FIELD" : "NEXT FIELD";
  return NULL;
}

static gboolean is_focused(const Node* n) {
  if (n->page) return (n->level == PAGE_DOCUMENT - 1 || n->level == PAGE_DOCUMENT) && n->index == 0 ? TRUE : is_page_entry(n);
  if (moving) return text_of(n) && n->index == (moved ? 1 : 0);
  if (!n->page && n->level == 1 && n->index == 0 && focused_container) return TRUE;
  if (mode == BESIDE && text_of(n) && !is_container(n)) return editing;
  gint64 block = 0;
  return text_of(n) != NULL && !is_block(n, &block);
}

static gint32 selection_end(const Node* n) {
  if (n->page) return PAGE_SELECTED;
  if (is_container(n)) return 0;
  gint64 block = 0;
  if (is_block(n, &block)) return block < 2 ? 5 : 0;
  return mode == FIELD ? FIELD_SELECTED : mode == BESIDE ? LINE_SELECTED : mode == INNER ? COMMENT_SELECTED : 0;
}

/* Where the caret is: at the end of the selection, or in none of a document's blocks but the
 * second. */
static gint32 caret_of(const Node* n) {
  gint64 block = 0;
  if (is_block(n, &block)) return block == 1 ? 5 : -1;
  return selection_end(n);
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
  if (is_socket(n)) return g_strdup(BASE_PATH "/p2_0");
  /* Wraps for trees larger than 2^63 objects: no test walks that far. */
  const guint64 k = n->page && n->level < PAGE_DOCUMENT ? 0 : (guint64)n->index * (guint64)fanout + (guint64)i;
  return g_strdup_printf(BASE_PATH "/%c%" G_GINT64_FORMAT "_%" G_GUINT64_FORMAT, n->page ? 'p' : 'o', n->level + 1, k);
}

/* The connection a node's reference names. */
static const char* owner_of(gboolean page) {
  return g_dbus_connection_get_unique_name(page && page_connection ? page_connection : app_connection);
}

/* The first focused object below a node, as its collection names it (the reader asks for the
 * focused one only): in plug mode the application's own window has none, the page's scroll
 * pane names its document and the document its entry; in inner mode the outer paragraph
 * names the inner one. */
static void return_matches(GDBusMethodInvocation* invocation, const Node* n) {
  GVariantBuilder matches;
  g_variant_builder_init(&matches, G_VARIANT_TYPE("a(so)"));
  if (mode == INNER) {
    char* inner = g_strdup_printf(BASE_PATH "/o%" G_GINT64_FORMAT "_%" G_GINT64_FORMAT, depth, last_below_first(depth));
    g_variant_builder_add(&matches, "(so)", owner_of(FALSE), inner);
    g_free(inner);
  } else if (n->page && n->level == PAGE_DOCUMENT - 1) {
    g_variant_builder_add(&matches, "(so)", owner_of(TRUE), BASE_PATH "/p4_0");
  } else if (n->page && n->level == PAGE_DOCUMENT) {
    char* entry = g_strdup_printf(BASE_PATH "/p%" G_GINT64_FORMAT "_%" G_GINT64_FORMAT, PAGE_DOCUMENT + depth,
                                  last_below_first(depth + 1));
    g_variant_builder_add(&matches, "(so)", owner_of(TRUE), entry);
    g_free(entry);
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(so))", &matches));
}

static gboolean offers_collection(const Node* n) {
  if (mode == INNER) return is_container(n);
  return mode == PLUG && ((!n->page && n->level == 0) || (n->page && n->level >= PAGE_DOCUMENT - 1));
}

static void method_call(GDBusConnection* connection, const char* sender, const char* path, const char* iface,
                        const char* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  (void)sender, (void)data;
  ++calls;
  Node n;
  const char* node = strcmp(path, BASE_PATH) == 0 ? NULL : strrchr(path, '/') + 1;
  if (!parse_node(node, &n) || n.page != (connection == page_connection)) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject", "no such object");
    return;
  }
  maybe_slow(&n);
  const char* text = text_of(&n);
  if (strcmp(iface, "org.a11y.atspi.Collection") == 0) {
    if (offers_collection(&n) && strcmp(method, "GetMatches") == 0) {
      return_matches(invocation, &n);
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
    return;
  }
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
      if (moving && n.index == 0 && ++left_reads == 2) moved = TRUE;
    } else if (strcmp(method, "GetNSelections") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", selection_end(&n) > 0 ? 1 : 0));
    } else if (strcmp(method, "GetSelection") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ii)", 0, selection_end(&n)));
    } else if (strcmp(method, "GetAttributeRun") == 0) {
      /* As WebKitGTK: a block's "editable" is among the defaults, the run itself is empty. */
      gint32 offset = 0;
      gboolean defaults = FALSE;
      g_variant_get(params, "(ib)", &offset, &defaults);
      gint64 block = 0;
      GVariantBuilder attributes;
      g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
      if (defaults && is_block(&n, &block)) g_variant_builder_add(&attributes, "{ss}", "editable", "true");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{ss}ii)", &attributes, 0, (gint32)strlen(text)));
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
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("((so))", owner_of(n.page || is_socket(&n)), child));
    g_free(child);
  } else if (strcmp(method, "GetState") == 0) {
    guint32 low = (1u << ATSPI_STATE_SHOWING) | (1u << ATSPI_STATE_VISIBLE) | (1u << ATSPI_STATE_ENABLED);
    /* A socket and a plug show no state at all, a page's scroll pane no SHOWING. */
    if (is_socket(&n) || (n.page && n.level < PAGE_DOCUMENT)) low = 0;
    if (n.level == 0 && active && !n.page) low |= 1u << ATSPI_STATE_ACTIVE;
    if (is_focused(&n)) low |= (1u << ATSPI_STATE_FOCUSED) | (1u << ATSPI_STATE_FOCUSABLE);
    gint64 block = 0;
    const gboolean editable = n.page || mode == FIELD || mode == INNER ||
                              (mode == BESIDE && (is_container(&n) ? !cell_first : TRUE));
    if ((text || (mode == BESIDE && is_container(&n))) && editable && !is_block(&n, &block)) {
      low |= 1u << ATSPI_STATE_EDITABLE;
    }
    GVariantBuilder states;
    g_variant_builder_init(&states, G_VARIANT_TYPE("au"));
    g_variant_builder_add(&states, "u", low);
    g_variant_builder_add(&states, "u", 0u);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(au)", &states));
  } else if (strcmp(method, "GetRole") == 0) {
    guint32 role = n.level < 0 ? ATSPI_ROLE_APPLICATION : n.level == 0 ? ATSPI_ROLE_FRAME : ATSPI_ROLE_PANEL;
    if (is_container(&n)) {
      role = mode == LIST     ? ATSPI_ROLE_TREE_TABLE
             : mode == BESIDE ? (cell_first ? ATSPI_ROLE_TABLE_CELL : ATSPI_ROLE_TABLE)
             : mode == INNER  ? ATSPI_ROLE_PARAGRAPH
             : mode == BLOCKS ? ATSPI_ROLE_DOCUMENT_WEB
                              : ATSPI_ROLE_FILLER;
    } else if (text) {
      role = mode == LIST                        ? ATSPI_ROLE_TABLE_CELL
             : mode == BESIDE || mode == INNER || mode == BLOCKS ? ATSPI_ROLE_PARAGRAPH
                                                               : ATSPI_ROLE_TEXT;
    }
    if (is_socket(&n) || (n.page && n.level < PAGE_DOCUMENT - 1)) role = ATSPI_ROLE_FILLER;
    if (n.page && n.level == PAGE_DOCUMENT - 1) role = ATSPI_ROLE_SCROLL_PANE;
    if (n.page && n.level == PAGE_DOCUMENT) role = ATSPI_ROLE_DOCUMENT_WEB;
    if (is_page_entry(&n)) role = ATSPI_ROLE_ENTRY;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", role));
  } else if (strcmp(method, "GetInterfaces") == 0) {
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&names, "s", "org.a11y.atspi.Accessible");
    if (text) g_variant_builder_add(&names, "s", "org.a11y.atspi.Text");
    if (text && mode != LIST && mode != BLOCKS && !(cell_first && is_container(&n))) {
      g_variant_builder_add(&names, "s", "org.a11y.atspi.EditableText");
    }
    if (offers_collection(&n)) g_variant_builder_add(&names, "s", "org.a11y.atspi.Collection");
    if (n.level < 0) g_variant_builder_add(&names, "s", "org.a11y.atspi.Application");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &names));
  } else if (strcmp(method, "GetIndexInParent") == 0) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", -1));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

static GVariant* get_property(GDBusConnection* connection, const char* sender, const char* path, const char* iface,
                              const char* property, GError** error, gpointer data) {
  (void)sender, (void)data;
  ++calls;
  Node n;
  const char* node = strcmp(path, BASE_PATH) == 0 ? NULL : strrchr(path, '/') + 1;
  if (!parse_node(node, &n) || n.page != (connection == page_connection)) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "no such object");
    return NULL;
  }
  maybe_slow(&n);
  if (strcmp(iface, "org.a11y.atspi.Application") == 0) {
    if (n.level < 0 && strcmp(property, "ToolkitName") == 0) return g_variant_new_string(mode == PLUG ? "gtk" : "fake");
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", property);
    return NULL;
  }
  if (strcmp(iface, "org.a11y.atspi.Text") == 0) {
    const char* text = text_of(&n);
    if (text && strcmp(property, "CharacterCount") == 0) return g_variant_new_int32((gint32)strlen(text));
    if (text && strcmp(property, "CaretOffset") == 0) return g_variant_new_int32(caret_of(&n));
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", property);
    return NULL;
  }
  if (strcmp(property, "ChildCount") == 0) return g_variant_new_int32((gint32)MIN(child_count(&n), G_MAXINT32));
  if (strcmp(property, "Name") == 0) return g_variant_new_string(n.level < 0 ? "fake accessible app" : "");
  if (strcmp(property, "Description") == 0) return g_variant_new_string("");
  if (strcmp(property, "Parent") == 0) {
    if (n.level < 0) return g_variant_new("(so)", "org.a11y.atspi.Registry", ROOT_PATH);
    if (n.level == 0) return g_variant_new("(so)", owner_of(FALSE), ROOT_PATH);
    /* Every window holds the same objects: theirs is said to be the first window's. */
    char* parent = n.level == 1    ? g_strdup(BASE_PATH "/w0")
                   : n.page && n.level == 2 ? g_strdup(BASE_PATH "/o1_0")
                   : g_strdup_printf(BASE_PATH "/%c%" G_GINT64_FORMAT "_%" G_GINT64_FORMAT, n.page ? 'p' : 'o',
                                     n.level - 1, n.index / fanout);
    GVariant* out = g_variant_new("(so)", owner_of(n.page && n.level > 2), parent);
    g_free(parent);
    return out;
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
  GDBusInterfaceInfo** infos = g_new0(GDBusInterfaceInfo*, 5);
  for (int i = 0; i < 4; ++i) infos[i] = g_dbus_interface_info_ref(node_info->interfaces[i]);
  return infos;
}

static const GDBusInterfaceVTable* dispatch(GDBusConnection* c, const char* sender, const char* path,
                                            const char* iface, const char* node, gpointer* out_data, gpointer data) {
  (void)c, (void)sender, (void)path, (void)node, (void)data;
  *out_data = NULL;
  return g_str_has_prefix(iface, "org.a11y.atspi.") ? &vtable : NULL;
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

static gboolean begin_editing(gpointer data) {
  (void)data;
  editing = TRUE;
  return G_SOURCE_CONTINUE;
}

static GDBusConnection* connect_to_bus(const char* address) {
  GError* error = NULL;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION, NULL,
      NULL, &error);
  if (!bus || !g_dbus_connection_register_subtree(bus, BASE_PATH, &subtree,
                                                  G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, NULL, NULL, &error)) {
    fprintf(stderr, "fake_accessible_app: %s\n", error->message);
    exit(1);
  }
  return bus;
}

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    fprintf(stderr, "usage: %s WINDOWS FANOUT DEPTH MODE CALLS_FILE [SLOW_MS]\n", argv[0]);
    return 2;
  }
  windows = g_ascii_strtoll(argv[1], NULL, 10);
  fanout = g_ascii_strtoll(argv[2], NULL, 10);
  depth = g_ascii_strtoll(argv[3], NULL, 10);
  const char* m = argv[4];
  cell_first = g_str_has_prefix(m, "cell-");
  if (cell_first) m += strlen("cell-");
  mode = strcmp(m, "field") == 0                                         ? FIELD
         : strcmp(m, "list") == 0                                        ? LIST
         : strcmp(m, "beside") == 0 || strcmp(m, "beside-later") == 0 ? BESIDE
         : strcmp(m, "plug") == 0                                        ? PLUG
         : strcmp(m, "inner") == 0                                       ? INNER
         : strcmp(m, "blocks") == 0                                      ? BLOCKS
                                                                         : PLAIN;
  editing = strcmp(m, "beside-later") != 0;
  active = strcmp(m, "0") != 0;
  focused_container = strcmp(m, "0") != 0 && strcmp(m, "1") != 0 && mode != PLUG;
  moving = strcmp(m, "moving") == 0;
  calls_file = argv[5];
  if (argc == 7) slow_us = g_ascii_strtoll(argv[6], NULL, 10) * 1000;

  GError* error = NULL;
  const char* address = g_getenv("AT_SPI_BUS_ADDRESS");
  if (!address || !*address) {
    fprintf(stderr, "fake_accessible_app: AT_SPI_BUS_ADDRESS is not set\n");
    return 1;
  }
  node_info = g_dbus_node_info_new_for_xml(introspection, NULL);
  GDBusConnection* bus = app_connection = connect_to_bus(address);
  if (mode == PLUG) page_connection = connect_to_bus(address);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.atspi.Registry", ROOT_PATH, "org.a11y.atspi.Socket", "Embed",
      g_variant_new("((so))", g_dbus_connection_get_unique_name(bus), ROOT_PATH), NULL, G_DBUS_CALL_FLAGS_NONE, 10000,
      NULL, &error);
  if (!reply) {
    fprintf(stderr, "fake_accessible_app: %s\n", error->message);
    return 1;
  }
  g_variant_unref(reply);
  g_unix_signal_add(SIGUSR1, begin_editing, NULL);
  write_calls(NULL);
  g_timeout_add(50, write_calls, NULL);
  printf("ready\n");
  fflush(stdout);
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
