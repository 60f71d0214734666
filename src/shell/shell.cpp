#include "shell/shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <webkit2/webkit2.h>

#include "app/commands.hpp"
#include "desktop/icons.hpp"
#include "desktop/main_thread.hpp"
#include "shell/page_look.hpp"
#include "shell/page_scripts.hpp"
#include "shell/page_server.hpp"
#include "shell/url_opener.hpp"

namespace tre::shell {

namespace {

// How long a show waits at most for the page's first content.
constexpr guint kShowGraceMs = 5000;

class Shell final : public app::AppHandle {
 public:
  Shell(const app::AppContext& ctx, const ShellOptions& options, app::ShellHooks hooks)
      : ctx_(ctx), options_(options), hooks_(std::move(hooks)) {}

  Result<int> run();

  // ---- app::AppHandle ---------------------------------------------------------------------
  void emit(std::string_view name, std::string payload_json) override;
  void emit_batch(std::vector<std::pair<std::string, std::string>> events) override;
  void show_main_window() override;
  void activate_main_window(const std::string& activation_token) override;
  Status open_url(const std::string& url) override { return open_in_browser(url); }
  void exit(int code) override;

 private:
  void create_window();
  void apply_resident_settings(WebKitSettings* settings);
  void apply_page_background();
  void watch_first_content(WebKitUserContentManager* content);
  void on_first_content();
  void present_window();
  void lay_out_before_showing(int width, int height);
  void set_default_window_icon();
  void drain_events();
  void on_command(JSCValue* message, WebKitScriptMessageReply* reply);
  void serve(WebKitURISchemeRequest* request);

  // A close request hides the window (the program keeps running) unless the application's hook
  // takes the request over; the window is never destroyed.
  void close_requested() {
    if (hooks_.close_requested && !hooks_.close_requested(*this)) return;
    gtk_widget_hide(window_);
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<Shell*>(self)->close_requested();
    return TRUE;
  }
  static void on_view_close(WebKitWebView*, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    // Under automation this is the driver closing its browsing context at the end of its session:
    // the program exists for that session and ends with it. Otherwise it is a close request like
    // any other (a page cannot close its own window otherwise).
    if (shell->options_.automation) {
      shell->exit(0);
    } else {
      shell->close_requested();
    }
  }
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);

  const app::AppContext& ctx_;
  ShellOptions options_;
  desktop::MainThread main_;  // the thread that constructs the shell runs its loop
  app::ShellHooks hooks_;

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  bool view_handed_to_driver_ = false;

  // The window first shows once the page shows content (or the page failed, or a grace period
  // passed): a show asked before then waits for it.
  bool page_has_content_ = false;
  bool show_wanted_ = false;
  guint show_grace_timer_ = 0;

  bool loop_running_ = false;
  int exit_code_ = 0;

  std::mutex events_mutex_;
  std::deque<std::pair<std::string, std::string>> events_;
};

// ---- events -------------------------------------------------------------------------------

void Shell::emit(std::string_view name, std::string payload_json) {
  bool schedule;
  {
    std::lock_guard lock(events_mutex_);
    schedule = events_.empty();
    events_.emplace_back(std::string(name), std::move(payload_json));
  }
  // One drain per burst: whoever finds the queue empty schedules it; the drain takes everything
  // queued by then, so the order of the queue is the order the page sees.
  if (schedule) main_.run([this] { drain_events(); });
}

void Shell::emit_batch(std::vector<std::pair<std::string, std::string>> events) {
  if (events.empty()) return;
  bool schedule;
  {
    std::lock_guard lock(events_mutex_);
    schedule = events_.empty();
    for (auto& event : events) events_.push_back(std::move(event));
  }
  if (schedule) main_.run([this] { drain_events(); });
}

void Shell::drain_events() {
  std::deque<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(events_mutex_);
    batch.swap(events_);
  }
  if (view_ == nullptr || batch.empty()) return;
  // One script for the whole batch: the page runs the deliveries in queue order.
  std::string script;
  for (const auto& [name, payload] : batch) {
    script += event_script(name, payload);
    script += '\n';
  }
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---- window -------------------------------------------------------------------------------

void Shell::show_main_window() {
  main_.run([this] {
    if (window_ == nullptr) return;
    if (page_has_content_) {
      present_window();
      return;
    }
    show_wanted_ = true;
    if (show_grace_timer_ == 0) {
      // A page that never shows text (broken, or stuck) must not leave the pilot without a window.
      show_grace_timer_ = g_timeout_add(kShowGraceMs, [](gpointer self) -> gboolean {
        auto* shell = static_cast<Shell*>(self);
        shell->show_grace_timer_ = 0;
        shell->on_first_content();
        return G_SOURCE_REMOVE;
      }, this);
    }
  });
}

void Shell::present_window() {
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void Shell::activate_main_window(const std::string& activation_token) {
  main_.run([this, activation_token] {
    if (window_ == nullptr) return;
    // Handed on before the window is presented: the desktop then lets it take the focus from the
    // launch that asked for it (and ends that launch's busy feedback).
    if (!activation_token.empty()) {
#ifdef GDK_WINDOWING_WAYLAND
      // Wayland: the token goes with the next focus request as an xdg-activation token.
      GdkDisplay* display = gtk_widget_get_display(window_);
      if (GDK_IS_WAYLAND_DISPLAY(display)) {
        gdk_wayland_display_set_startup_notification_id(display, activation_token.c_str());
      }
#endif
      gtk_window_set_startup_id(GTK_WINDOW(window_), activation_token.c_str());
    }
  });
  show_main_window();
}

void Shell::exit(int code) {
  main_.run([this, code] {
    exit_code_ = code;
    if (loop_running_) {
      gtk_main_quit();
    } else {
      // No loop to leave (exit asked during setup): end at once.
      std::fflush(nullptr);
      std::_Exit(code);
    }
  });
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_allowed_navigation(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // The page has one window; links for the browser go through open_link.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

WebKitWebView* Shell::on_automation_view(WebKitAutomationSession*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  // The driver gets the one main window, once; further browsing contexts are refused.
  if (shell->view_handed_to_driver_) return nullptr;
  shell->view_handed_to_driver_ = true;
  return shell->view_;
}

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->ctx_.short_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
}

void Shell::create_window() {
  const app::WindowConfig& cfg = ctx_.window;

  // Persistent storage for the page (local storage), in the per-user folders of the program.
  std::string data_dir = std::string(g_get_user_data_dir()) + "/" + ctx_.identifier + "/webview";
  std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + ctx_.identifier + "/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  std::string scheme(kPageScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(
      web_context_, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<Shell*>(self)->serve(request); },
      this, nullptr);

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* freeze = webkit_user_script_new(
      freeze_script(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, freeze);
  webkit_user_script_unref(freeze);
  WebKitUserScript* bridge = webkit_user_script_new(
      bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  watch_first_content(content);

  std::string handler(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     static_cast<Shell*>(self)->on_command(message, reply);
                     return TRUE;
                   }),
                   this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  apply_resident_settings(settings);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                       "user-content-manager", content, "settings", settings,
                                       "is-controlled-by-automation", options_.automation ? TRUE : FALSE,
                                       nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  // A page that cannot load or whose process ended will show no content: show what there is.
  g_signal_connect(view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self) -> gboolean {
                     static_cast<Shell*>(self)->on_first_content();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                     static_cast<Shell*>(self)->on_first_content();
                   }),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, cfg.title.c_str());
  gtk_window_set_default_size(win, cfg.width, cfg.height);
  gtk_widget_set_size_request(window_, cfg.min_width, cfg.min_height);
  gtk_window_set_resizable(win, cfg.resizable);
  gtk_window_set_decorated(win, cfg.decorations);
  gtk_window_set_focus_on_map(win, cfg.focus);
  if (cfg.centred) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  apply_page_background();
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  if (cfg.visible) gtk_widget_show(window_);

  std::string url = page_url(cfg.page);
  webkit_web_view_load_uri(view_, url.c_str());
  lay_out_before_showing(cfg.width, cfg.height);
}

// ---- first show and resident cost ----------------------------------------------------------

void Shell::watch_first_content(WebKitUserContentManager* content) {
  WebKitUserScript* script = webkit_user_script_new(
      first_content_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  std::string handler(kContentHandler);
  webkit_user_content_manager_register_script_message_handler(content, handler.c_str());
  std::string signal = "script-message-received::" + handler;
  g_signal_connect(content, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
                     static_cast<Shell*>(self)->on_first_content();
                   }),
                   this);
}

void Shell::on_first_content() {
  if (page_has_content_) return;
  page_has_content_ = true;
  if (show_grace_timer_ != 0) {
    g_source_remove(show_grace_timer_);
    show_grace_timer_ = 0;
  }
  if (show_wanted_) present_window();
}

// Until the window first shows, the page would lay itself out at no size at all, and the first show
// would then pay for laying out and drawing everything anew: it gets the window's size at once.
void Shell::lay_out_before_showing(int width, int height) {
  GtkRequisition minimum, natural;
  gtk_widget_get_preferred_size(GTK_WIDGET(view_), &minimum, &natural);
  GtkAllocation area{0, 0, width, height};
  gtk_widget_size_allocate(GTK_WIDGET(view_), &area);
}

// The program stays open all day beside the simulator, showing one page of its own: WebKit's
// defaults are tuned for a browser's many pages and heavy sites.
void Shell::apply_resident_settings(WebKitSettings* settings) {
  // No back-forward or memory cache worth keeping for a single page served from memory.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // Without a GPU (software GL) the compositor's layers cost far more memory than drawing the
  // page's few layers on the CPU, and the page has no animation that needs the GPU.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The page draws no WebGL and synthesises no sound; media stays on for the radio player's
  // audio element.
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
}

void Shell::apply_page_background() {
  gchar* theme = nullptr;
  gboolean prefer_dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-theme-name", &theme,
               "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
  Rgb bg = page_background(desktop_prefers_dark(theme != nullptr ? theme : "", prefer_dark));
  g_free(theme);
  const GdkRGBA rgba{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &rgba);
  // The window's own background, for the moment between mapping and the view's first draw.
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = fmt::format("window {{ background-color: #{:02x}{:02x}{:02x}; }}", bg.r, bg.g, bg.b);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // And the display server's, for the moment before GTK's first draw of a newly mapped window.
  g_signal_connect_after(window_, "realize", G_CALLBACK(+[](GtkWidget* window, gpointer view) {
                           GdkRGBA colour;
                           webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(view), &colour);
                           G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                           gdk_window_set_background_rgba(gtk_widget_get_window(window), &colour);
                           G_GNUC_END_IGNORE_DEPRECATIONS
                         }),
                         view_);
}

// The window's icon from the pictures built into the program, every size, so the window manager
// picks its own (Wayland desktops take the icon of the desktop entry the application id names).
void Shell::set_default_window_icon() {
  GList* icons = nullptr;
  for (std::size_t i = 0; i < desktop::kAppIconFileCount; ++i) {
    const desktop::IconFile& file = desktop::kAppIconFiles[i];
    if (file.size == 0) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) continue;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(file.bytes.data()), file.bytes.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) icons = g_list_append(icons, g_object_ref(pixbuf));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  if (icons != nullptr) gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

// ---- page files ---------------------------------------------------------------------------

void Shell::serve(WebKitURISchemeRequest* request) {
  PageResponse page = serve_page_file(*ctx_.page, webkit_uri_scheme_request_get_uri(request));
  GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status),
                                        page.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, page.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              ctx_.content_security_policy.c_str());
  soup_message_headers_append(headers, "Content-Type", page.content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- commands -----------------------------------------------------------------------------

void Shell::on_command(JSCValue* message, WebKitScriptMessageReply* reply) {
  // The reply outlives this handler for task commands; the answer may come from any thread and is
  // carried to the main thread, where WebKit takes it.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(message);
  g_object_ref(js);
  app::Reply answer([this, reply, js](app::Answer a) {
    std::string text = a ? "1" + *a : "0" + app::page_failure_text(a.error().message);
    main_.run([reply, js, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });

  std::string name, args_text;
  if (jsc_value_is_object(message)) {
    JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
    JSCValue* args = jsc_value_object_get_property(message, "args");
    if (jsc_value_is_string(cmd) && jsc_value_is_string(args)) {
      char* c = jsc_value_to_string(cmd);
      char* a = jsc_value_to_string(args);
      name = c;
      args_text = a;
      g_free(c);
      g_free(a);
    }
    g_object_unref(cmd);
    g_object_unref(args);
  }
  if (name.empty()) {
    answer.fail("The page sent a command the shell cannot read.");
    return;
  }

  const char* uri = webkit_web_view_get_uri(view_);
  bool own_page = uri != nullptr && is_page_uri(uri);
  if (Status allowed = ctx_.check_command(name, ctx_.window.label, own_page); !allowed) {
    answer.fail(allowed.error().message);
    return;
  }

  // The page's argument object is read like a map: the last of repeated keys counts.
  json::Json args = json::Json::parse(args_text, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    answer.fail("invalid args for command `" + name + "`: the arguments are not a JSON object");
    return;
  }

  app::CommandMessage msg{name, std::move(args), std::move(answer)};
  bool handled = false;
  try {
    handled = hooks_.dispatch && hooks_.dispatch(*this, msg);
  } catch (const std::exception&) {
    // Nothing may unwind into WebKit; the page gets an answer all the same.
    msg.reply.fail(std::string(app::kUnexpectedFailure));
    return;
  }
  if (!handled) msg.reply.fail("Command " + name + " not found");
}

// ---- running ------------------------------------------------------------------------------

Result<int> Shell::run() {
  // The window's class (X11) and application id (Wayland) are the application identifier, which
  // names the desktop entry: the desktop groups the window under the entry's name and icon.
  // (GDK takes the class only from its own command-line option: it capitalises the name otherwise.)
  g_set_prgname(ctx_.identifier.c_str());
  std::string program = ctx_.short_name;
  std::string class_option = "--class=" + ctx_.identifier;
  char* gtk_args[] = {program.data(), class_option.data(), nullptr};
  int argc = 2;
  char** argv = gtk_args;
  if (!gtk_init_check(&argc, &argv)) {
    return fail("Could not open the display.");
  }
  g_set_application_name(ctx_.product_name.c_str());
  set_default_window_icon();
  create_window();

  if (hooks_.setup) {
    Status ok = hooks_.setup(*this);
    if (!ok) return fail(ok.error().message);
  }
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  return exit_code_;
}

}  // namespace

Result<int> run(const app::AppContext& ctx, const ShellOptions& options, app::ShellHooks hooks) {
  // The shell lives until the process ends: exit never runs its destructor under worker threads.
  auto* shell = new Shell(ctx, options, std::move(hooks));
  return shell->run();
}

}  // namespace tre::shell
