/* The road benchmark's target: a GTK text window ("Road Bench Target") that reports, on
 * stdout, the monotonic time (µs) of every insertion its own buffer makes:
 *   "insert <µs> <bytes>". Commands on stdin: "clear" (answers "ok"). */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

/* File-scope because both callbacks are connected with NULL data; main sets it before the stdin
   watch exists. */
static GtkTextBuffer *buffer;

static void on_insert(GtkTextBuffer *b, GtkTextIter *at, gchar *text, gint len, gpointer data) {
  (void)b; (void)at; (void)text; (void)data;
  /* Connected handlers run before the buffer's default one, so the time is taken just before the
     text goes in. The length counts UTF-8 bytes: "é" gives 2. */
  printf("insert %lld %d\n", (long long)g_get_monotonic_time(), len);
  fflush(stdout);
}

static gboolean on_command(GIOChannel *ch, GIOCondition cond, gpointer data) {
  (void)cond; (void)data;
  gchar *line = NULL;
  /* End of input or a read error ends the main loop, and with it the program. */
  if (g_io_channel_read_line(ch, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  g_strchomp(line);
  if (strcmp(line, "clear") == 0) {
    /* Blocking matches function and data, so NULL must equal the data given at connect. */
    g_signal_handlers_block_by_func(buffer, on_insert, NULL);
    gtk_text_buffer_set_text(buffer, "", -1);
    g_signal_handlers_unblock_by_func(buffer, on_insert, NULL);
  }
  /* Any line is answered, not just "clear". */
  printf("ok\n");
  fflush(stdout);
  g_free(line);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
  /* Must precede gtk_init, which opens the display; Wayland would ignore the window move below. */
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Road Bench Target");
  gtk_window_set_default_size(GTK_WINDOW(win), 640, 360);
  gtk_window_move(GTK_WINDOW(win), 200, 200);
  GtkWidget *view = gtk_text_view_new();
  buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  g_signal_connect(buffer, "insert-text", G_CALLBACK(on_insert), NULL);
  gtk_container_add(GTK_CONTAINER(win), view);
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
