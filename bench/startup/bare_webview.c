/* The start-up reference: a bare GTK window with one WebKitGTK view showing the program's own
 * built main page (ui/dist/index.html, passed as a file URI). Prints the line the program's
 * own log has when its main page has loaded, so the same timing binary reads both.
 * The page's scripts are modules, which a file URI may load only when file URIs may read
 * each other: without that the page stays empty and loads without running any of its code. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static void on_load(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view; (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  printf("web page loaded: main\n");
  fflush(stdout);
}

int main(int argc, char **argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  if (argc < 2) return 2;
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1060, 720);
  GtkWidget *view = webkit_web_view_new();
  webkit_settings_set_allow_file_access_from_file_urls(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
