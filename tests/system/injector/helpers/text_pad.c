/* A small GTK text window for the desktop tests: a GtkTextView in a window titled
 * "Vocalith Test Pad". With --desktop instead a desktop-type window titled "Vocalith
 * Desktop" holding a one-line entry (a desktop's rename box) with the focus, and a button.
 * Commands on stdin, one a line; answers on stdout:
 *   text            -> "<byte count>\n<text>" (the buffer's or the entry's own text)
 *   focus button    -> moves the focus to the button (nothing there takes text)
 *   set <text>      -> replaces the buffer (\n written as the two characters \ and n)
 *   clear           -> empties the buffer
 *   select <a> <b>  -> selects characters a..b and keeps the focus in the view
 *   slow <ms>       -> from now on Ctrl+V reads the clipboard only <ms> after the keys
 *   stop at <n>     -> once the buffer holds <n> characters the pad stops itself (SIGSTOP),
 *                      as a hung application stops reading, until someone sends SIGCONT
 *   escapes         -> "<count>": the Esc presses the view has received
 * Every command answers at least "ok". */
#include <gtk/gtk.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static GtkTextBuffer *buffer;
static GtkWidget *view;
static GtkWidget *entry, *button;
static int slow_ms = 0;
static int escapes = 0;
static int stop_at = 0;

static void on_changed(GtkTextBuffer *b, gpointer data) {
  (void)data;
  if (stop_at > 0 && gtk_text_buffer_get_char_count(b) >= stop_at) {
    stop_at = 0;
    raise(SIGSTOP);
  }
}

static void on_text(GtkClipboard *board, const gchar *text, gpointer data) {
  (void)board; (void)data;
  if (text) gtk_text_buffer_insert_at_cursor(buffer, text, -1);
}

static gboolean late_paste(gpointer data) {
  (void)data;
  gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_text, NULL);
  return G_SOURCE_REMOVE;
}

static gboolean on_key(GtkWidget *w, GdkEventKey *ev, gpointer data) {
  (void)w; (void)data;
  if (getenv("PAD_DEBUG")) fprintf(stderr, "pad key at %lld ms: code %u keyval 0x%x state 0x%x uni %u\n", (long long)(g_get_monotonic_time() / 1000 % 100000), ev->hardware_keycode, ev->keyval, ev->state, gdk_keyval_to_unicode(ev->keyval));
  if (ev->keyval == GDK_KEY_Escape) ++escapes;
  if (slow_ms > 0 && (ev->state & GDK_CONTROL_MASK) && (ev->keyval == GDK_KEY_v || ev->keyval == GDK_KEY_V)) {
    g_timeout_add(slow_ms, late_paste, NULL);
    return TRUE;
  }
  return FALSE;
}

static gboolean on_focus(GtkWidget *w, GdkEvent *ev, gpointer data) {
  (void)w; (void)ev;
  gint64 t = g_get_monotonic_time();
  fprintf(stderr, "pad focus %s at %lld ms\n", (const char *)data, (long long)(t / 1000 % 100000));
  return FALSE;
}

static gboolean on_command(GIOChannel *ch, GIOCondition cond, gpointer data) {
  (void)cond; (void)data;
  gchar *line = NULL;
  gsize len = 0;
  if (g_io_channel_read_line(ch, &line, &len, NULL, NULL) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  g_strchomp(line);
  if (strcmp(line, "text") == 0 && entry) {
    const gchar *t = gtk_entry_get_text(GTK_ENTRY(entry));
    printf("%zu\n%s", strlen(t), t);
  } else if (strcmp(line, "focus button") == 0 && button) {
    gtk_widget_grab_focus(button);
    printf("ok\n");
  } else if (strcmp(line, "text") == 0) {
    GtkTextIter a, b;
    gtk_text_buffer_get_bounds(buffer, &a, &b);
    gchar *t = gtk_text_buffer_get_text(buffer, &a, &b, FALSE);
    printf("%zu\n%s", strlen(t), t);
    g_free(t);
  } else if (strncmp(line, "set ", 4) == 0) {
    GString *s = g_string_new(NULL);
    for (const char *p = line + 4; *p; ++p) {
      if (p[0] == '\\' && p[1] == 'n') { g_string_append_c(s, '\n'); ++p; } else g_string_append_c(s, *p);
    }
    gtk_text_buffer_set_text(buffer, s->str, -1);
    g_string_free(s, TRUE);
    printf("ok\n");
  } else if (strcmp(line, "clear") == 0) {
    gtk_text_buffer_set_text(buffer, "", -1);
    printf("ok\n");
  } else if (strncmp(line, "select ", 7) == 0) {
    int a = 0, b = 0;
    sscanf(line + 7, "%d %d", &a, &b);
    GtkTextIter ia, ib;
    gtk_text_buffer_get_iter_at_offset(buffer, &ia, a);
    gtk_text_buffer_get_iter_at_offset(buffer, &ib, b);
    gtk_text_buffer_select_range(buffer, &ia, &ib);
    gtk_widget_grab_focus(view);
    printf("ok\n");
  } else if (strcmp(line, "escapes") == 0) {
    printf("%d\n", escapes);
  } else if (strncmp(line, "stop at ", 8) == 0 && buffer) {
    stop_at = atoi(line + 8);
    printf("ok\n");
  } else if (strncmp(line, "slow ", 5) == 0) {
    slow_ms = atoi(line + 5);
    printf("ok\n");
  } else {
    printf("ok\n");
  }
  fflush(stdout);
  g_free(line);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  const gboolean desktop = argc > 1 && strcmp(argv[1], "--desktop") == 0;
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), desktop ? "Vocalith Desktop" : "Vocalith Test Pad");
  gtk_window_set_default_size(GTK_WINDOW(win), 640, 360);
  gtk_window_move(GTK_WINDOW(win), 200, 200);
  if (desktop) {
    gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_DESKTOP);
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    entry = gtk_entry_new();
    button = gtk_button_new_with_label("Open");
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    view = entry;
    gtk_container_add(GTK_CONTAINER(win), box);
  } else {
    view = gtk_text_view_new();
    buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    g_signal_connect(buffer, "changed", G_CALLBACK(on_changed), NULL);
    gtk_container_add(GTK_CONTAINER(win), view);
  }
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key), NULL);
  if (getenv("PAD_DEBUG")) {
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus), (gpointer)"in");
    g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus), (gpointer)"out");
  }
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GIOChannel *in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_command, NULL);
  gtk_widget_show_all(win);
  gtk_window_present(GTK_WINDOW(win));
  gtk_widget_grab_focus(view);
  printf("ready\n");
  fflush(stdout);
  gtk_main();
  return 0;
}
