/* The floor of the desktop stack: one GTK3 window with one WebKitGTK view showing one page, nothing
 * else. Arguments: URL [cache model: 0 WebKit's default, 1 document viewer]
 * [hardware acceleration policy: -1 WebKit's default, 0 never, 1 always]. */
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) return 2;
  int cache = argc > 2 ? atoi(argv[2]) : 0;
  int accel = argc > 3 ? atoi(argv[3]) : -1;
  WebKitWebContext* context = webkit_web_context_get_default();
  if (cache == 1) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  if (accel >= 0) {
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(view),
        accel == 0 ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, argv[1]);
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_main();
  return 0;
}
