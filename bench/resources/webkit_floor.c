/* The floor of the desktop stack: one GTK3 window with one WebKitGTK view showing one page, nothing
 * else. Arguments: URL [cache model: 0 WebKit's default, 1 document viewer]
 * [hardware acceleration policy: -1 WebKit's default, 0 never, 1 always]
 * [page script: a file whose script runs in the page before the page's own, "" for none]
 * [deliveries: a file of scripts the window runs in the page at given times, as a program hands its
 *  page events, "" for none].
 * The deliveries file: the length of one round in ms on the first line, then per delivery a line
 * "OFFSET_MS LENGTH" followed by LENGTH bytes of script. From the page's first finished load the
 * window runs each script at its offset, round after round, each through the same call a program
 * makes to hand its page an event (webkit_web_view_evaluate_javascript).
 * With a page script, each line read on stdin has the window print what the page's `__floorProbe()`
 * returns, one line on stdout. (Not a signal: JavaScriptCore suspends threads with SIGUSR1.) */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "floor_deliveries.h"

static WebKitWebView* view;
static Delivery* deliveries;
static gsize delivery_count;
static gint64 round_us;
static gint64 first_round_us = -1;  // when the first round began, on the monotonic clock
static gsize next_delivery;
static gint64 round_number;

/* The text stays for the process's life: the deliveries point into it. */
static gboolean read_deliveries(const char* path) {
  gchar* text = NULL;
  gsize size = 0;
  if (!g_file_get_contents(path, &text, &size, NULL)) return FALSE;
  GArray* list = g_array_new(FALSE, FALSE, sizeof(Delivery));
  if (!floor_parse_deliveries(text, size, &round_us, list)) return FALSE;
  delivery_count = list->len;
  deliveries = (Delivery*)(void*)g_array_free(list, FALSE);
  return TRUE;
}

static gboolean deliver_due(gpointer unused);

static void schedule_next_delivery(void) {
  const gint64 due = first_round_us + round_number * round_us + deliveries[next_delivery].at_us;
  const gint64 wait_us = due - g_get_monotonic_time();
  g_timeout_add(wait_us > 0 ? (guint)((wait_us + 999) / 1000) : 0, deliver_due, NULL);
}

static gboolean deliver_due(gpointer unused) {
  (void)unused;
  const Delivery* d = &deliveries[next_delivery];
  webkit_web_view_evaluate_javascript(view, d->script, (gssize)d->length, NULL, NULL, NULL, NULL, NULL);
  if (++next_delivery == delivery_count) {
    next_delivery = 0;
    ++round_number;
  }
  schedule_next_delivery();
  return G_SOURCE_REMOVE;
}

static void on_load_changed(WebKitWebView* v, WebKitLoadEvent event, gpointer unused) {
  (void)v;
  (void)unused;
  if (event != WEBKIT_LOAD_FINISHED || first_round_us >= 0) return;
  first_round_us = g_get_monotonic_time();
  schedule_next_delivery();
}

static void print_probe(GObject* source, GAsyncResult* result, gpointer unused) {
  (void)unused;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, NULL);
  char* text = value != NULL ? jsc_value_to_string(value) : NULL;
  printf("%s\n", text != NULL ? text : "");
  fflush(stdout);
  g_free(text);
  if (value != NULL) g_object_unref(value);
}

static gboolean on_probe_request(gint fd, GIOCondition condition, gpointer unused) {
  (void)condition;
  (void)unused;
  static const char probe[] = "typeof window.__floorProbe === 'function' ? String(window.__floorProbe()) : ''";
  char requests[256];
  const ssize_t n = read(fd, requests, sizeof requests);
  if (n <= 0) return G_SOURCE_REMOVE;  // nobody left to ask
  for (ssize_t i = 0; i < n; ++i) {
    if (requests[i] == '\n') webkit_web_view_evaluate_javascript(view, probe, -1, NULL, NULL, NULL, print_probe, NULL);
  }
  return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) return 2;
  int cache = argc > 2 ? atoi(argv[2]) : 0;
  int accel = argc > 3 ? atoi(argv[3]) : -1;
  const char* page_script = argc > 4 && argv[4][0] != '\0' ? argv[4] : NULL;
  const char* deliveries_file = argc > 5 && argv[5][0] != '\0' ? argv[5] : NULL;
  if (deliveries_file != NULL && !read_deliveries(deliveries_file)) {
    fprintf(stderr, "webkit_floor: cannot read the deliveries in %s\n", deliveries_file);
    return 2;
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  if (cache == 1) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
  view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  if (accel >= 0) {
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(view),
        accel == 0 ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  }
  if (page_script != NULL) {
    gchar* source = NULL;
    if (!g_file_get_contents(page_script, &source, NULL, NULL)) {
      fprintf(stderr, "webkit_floor: cannot read %s\n", page_script);
      return 2;
    }
    WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
    g_free(source);
    g_unix_fd_add(STDIN_FILENO, G_IO_IN | G_IO_HUP | G_IO_ERR, on_probe_request, NULL);
  }
  if (delivery_count > 0) g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, argv[1]);
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_main();
  return 0;
}
