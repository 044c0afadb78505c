// The GTK/WebKitGTK window: the shell object, the page scheme, the bridge's message handler and its
// answers, event delivery, the navigation policy and the event loop. Dialogs and the asset server are in
// their own files beside this one.
#include "platform/shell/gtk/window_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "application/json_writer.h"
#include "application/paths.h"
#include "platform/shell/embedded_assets.h"
#include "platform/shell/gtk/asset_server.h"
#include "platform/shell/gtk/bridge_script.h"
#include "platform/shell/gtk/dialogs.h"
#include "platform/shell/gtk/main_thread.h"
#include "platform/shell/link_opener.h"

namespace taliven {

namespace {

// The page's scheme and origin; nothing else may be shown in the window.
constexpr const char* kPageScheme = "taliven";
constexpr std::string_view kPageOrigin = "taliven://localhost/";
// Link schemes that open in the system browser (or mail and phone handlers).
constexpr std::string_view kExternalSchemes[] = {"http:", "https:", "mailto:", "tel:"};

// ---- events ----

class WindowEmitter : public EventEmitter {
 public:
  void set_view(WebKitWebView* view) { view_ = view; }
  void emit(const std::string& name, const std::string& payload_json) override {
    std::string script = event_delivery_script(name, payload_json);
    post_to_main([this, script = std::move(script)] {
      if (view_ == nullptr) return;
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

 private:
  WebKitWebView* view_ = nullptr;  // touched on the event-loop thread only
};

// ---- the shell ----

class WindowShell : public Shell {
 public:
  WindowShell(Runtime& runtime, std::shared_ptr<Dialogs> dialogs)
      : runtime_(runtime), given_dialogs_(std::move(dialogs)) {}
  StateRegistry& registry() override { return registry_; }
  EventEmitter& emitter() override { return emitter_; }
  Dialogs& dialogs() override { return given_dialogs_ ? *given_dialogs_ : dialogs_; }
  LinkOpener& links() override { return links_; }
  Runtime& runtime() override { return runtime_; }
  Result<std::filesystem::path> app_data_folder() override { return app_data_folder_from_environment(); }

  WindowEmitter& window_emitter() { return emitter_; }
  GtkDialogs& gtk_dialogs() { return dialogs_; }

 private:
  Runtime& runtime_;
  StateRegistry registry_;
  WindowEmitter emitter_;
  GtkDialogs dialogs_;
  std::shared_ptr<Dialogs> given_dialogs_;
  SystemLinkOpener links_;
};

// ---- one bridge call's answer ----

// Answers the page's postMessage once, from any thread; the reply is touched on the event-loop thread.
class ScriptAnswer : public AnswerChannel {
 public:
  ScriptAnswer(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~ScriptAnswer() override {
    settle(false, R"("the call ended without an answer")");
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    post_to_main([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  void resolve(std::string json) override { settle(true, std::move(json)); }
  void reject(std::string json) override { settle(false, std::move(json)); }

 private:
  void settle(bool ok, std::string json) {
    if (answered_.exchange(true)) return;  // every call is answered once
    std::string envelope = ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
    envelope += json.empty() ? "null" : json;
    envelope += "}";
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
    JSCContext* context = JSC_CONTEXT(g_object_ref(context_));
    post_to_main([reply, context, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// ---- the window ----

struct Window {
  const AppContext* context = nullptr;
  WindowShell* shell = nullptr;
  InvokeHandler handler;
  std::unique_ptr<AssetServer> assets;
  std::string page_policy;   // for "/index.html": with the script hash
  std::string other_policy;  // every other page file
  WebKitWebContext* web_context = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
  bool automation = false;
};

// The window is gone (closed by the window manager, or destroyed on an end signal): the event loop ends.
void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->window = nullptr;
  w->shell->window_emitter().set_view(nullptr);  // the view went with it
  gtk_main_quit();
}

bool on_page_origin(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(kPageOrigin); }

bool external_link(std::string_view uri) {
  for (auto scheme : kExternalSchemes) {
    if (uri.starts_with(scheme)) return true;
  }
  return false;
}

void finish_with_status(WebKitURISchemeRequest* request, int status, const char* reason) {
  GInputStream* empty = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(empty);
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  bool local = uri != nullptr && g_strcmp0(g_uri_get_host(uri), "localhost") == 0;
  std::string path = uri != nullptr ? g_uri_get_path(uri) : "";
  if (uri != nullptr) g_uri_unref(uri);
  if (!local) return finish_with_status(request, 403, "Forbidden");
  if (path.empty() || path == "/") path = "/" + w->context->window.page;
  auto asset = embedded_page_asset(path);
  if (!asset) return finish_with_status(request, 404, "Not Found");

  gsize size = asset->body.size();
  GBytes* bytes = g_bytes_new(asset->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  bool index = path == "/" + w->context->window.page;
  soup_message_headers_append(headers, "Content-Security-Policy",
                              (index ? w->page_policy : w->other_policy).c_str());
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto refuse = [&](std::string_view text) {
    std::string json;
    append_json_string(json, text);
    std::string envelope = "{\"ok\":false,\"error\":" + json + "}";
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), envelope.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  };
  // The handler is visible to whatever the view shows; only the embedded page may call the core.
  if (!on_page_origin(webkit_web_view_get_uri(w->view))) return refuse("the caller is not the window's page");
  if (!jsc_value_is_object(value)) return refuse("the call is not a command");
  JSCValue* command_value = jsc_value_object_get_property(value, "command");
  JSCValue* args_value = jsc_value_object_get_property(value, "args");
  bool readable = jsc_value_is_string(command_value) && jsc_value_is_string(args_value);
  char* command = readable ? jsc_value_to_string(command_value) : nullptr;
  char* args = readable ? jsc_value_to_string(args_value) : nullptr;
  g_object_unref(command_value);
  g_object_unref(args_value);
  if (!readable) return refuse("the call is not a command");
  std::string name(command);
  std::string body(args);
  g_free(command);
  g_free(args);

  auto arguments = parse_page_arguments(body);
  if (!arguments) return refuse("the arguments are not one JSON text: " + arguments.error());
  auto answer = std::make_shared<ScriptAnswer>(reply, jsc_value_get_context(value));
  // The window keeps its own hold on the channel: an unknown name comes back released and unanswered.
  std::shared_ptr<AnswerChannel> channel = answer;
  bool handled = w->handler(Invoke{name, std::move(*arguments), std::move(channel), w->shell});
  if (!handled) {
    std::string text;
    append_json_string(text, command_not_found_text(name));
    answer->reject(std::move(text));
  }
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the default: show what was allowed
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && on_page_origin(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Links leave through the system browser; nothing else leaves the page's origin or opens a window.
  bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                 type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (uri != nullptr && clicked && webkit_navigation_action_is_user_gesture(action) && external_link(uri)) {
    w->shell->links().open_url(uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The page's alert and confirm use the native message and confirm dialogs.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const std::string text = webkit_script_dialog_get_message(dialog);
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      w->shell->dialogs().message(w->context->product_name, text);
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, w->shell->dialogs().confirm(w->context->product_name, text));
      return TRUE;
    default:
      return FALSE;  // prompt keeps the view's own dialog
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no menu: it would offer reload, navigation and the inspector
}

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Window*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* w = static_cast<Window*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, w->context->package_name.c_str());
  webkit_application_info_set_version(info, w->context->version.major, w->context->version.minor,
                                      w->context->version.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), w);
}

GdkPixbuf* window_icon(const AppContext& context) {
  int side = context.default_window_icon_size;
  if (side <= 0 || context.default_window_icon_rgba.size() != static_cast<std::size_t>(side * side * 4)) return nullptr;
  GBytes* bytes = g_bytes_new(context.default_window_icon_rgba.data(), context.default_window_icon_rgba.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4);
  g_bytes_unref(bytes);
  return icon;
}

// The work area (the screen less its panels) of the monitor the window opens on: the primary one, else the
// first; none known gives zeros. Without a window manager nothing shrinks a window that is too large.
WindowSize monitor_work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return {};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return WindowSize{area.width, area.height};
}

bool build_window(Window& w, const WindowSeams& seams, const std::filesystem::path& app_data_folder) {
  const AppContext& c = *w.context;
  w.assets = AssetServer::start(app_asset_scope(c, app_data_folder));
  if (!w.assets) return false;
  w.page_policy = content_security_policy_text(c, w.assets->origin(), true);
  w.other_policy = content_security_policy_text(c, w.assets->origin(), false);

  // A remote inspector would let another process drive the page; only a test build's automation uses it.
  g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  if (!seams.automation) g_unsetenv("WEBKIT_INSPECTOR_SERVER");
  w.automation = seams.automation;

  // The core keeps every record; the page's own web storage lives only as long as the window.
  w.web_context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(w.web_context, kPageScheme, serve_page_file, &w, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(w.web_context),
                                                        kPageScheme);
  if (seams.automation) {
    webkit_web_context_set_automation_allowed(w.web_context, TRUE);
    g_signal_connect(w.web_context, "automation-started", G_CALLBACK(on_automation_started), &w);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string origin_glob = std::string(kPageScheme) + "://*/*";
  const char* allow[] = {origin_glob.c_str(), nullptr};
  std::string script = bridge_user_script(w.assets->url_prefix());
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName, nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + std::string(kBridgeHandlerName)).c_str(),
                   G_CALLBACK(on_script_message), &w);

  // The page plays a finished job's audio by itself, without a click.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w.web_context, "user-content-manager",
                                        content, "website-policies", policies, "is-controlled-by-automation",
                                        seams.automation ? TRUE : FALSE, nullptr));
  g_object_unref(policies);
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, c.window.developer_tools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "context-menu", G_CALLBACK(on_context_menu), &w);
  g_signal_connect(w.view, "script-dialog", G_CALLBACK(on_script_dialog), &w);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w.window);
  gtk_window_set_title(window, c.window.title.c_str());
  const WindowSize size = window_first_size(c.window, monitor_work_area());
  gtk_window_set_default_size(window, size.width, size.height);
  GdkGeometry hints{};
  hints.min_width = c.window.min_width;
  hints.min_height = c.window.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, c.window.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window, c.window.decorated ? TRUE : FALSE);
  if (GdkPixbuf* icon = window_icon(c)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  g_signal_connect(w.window, "destroy", G_CALLBACK(on_window_destroyed), &w);

  w.shell->window_emitter().set_view(w.view);
  w.shell->gtk_dialogs().set_parent(window);
  return true;
}

// ---- one window per data folder ----

// The toolkit's single-instance name for a data root: the identifier and a digest of the root's path, so a
// second launch on the same folder reaches the window that has it, and two folders still run side by side.
std::string single_instance_id(const std::filesystem::path& data_root) {
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, data_root.c_str(), -1);
  std::string id = std::string(kAppIdentifier) + ".data" + std::string(digest, 32);
  g_free(digest);
  return id;
}

// The application registered under that name; none without a session bus to register on. Which program owns
// the data root is the setup step's lock alone; this only finds the window to bring forward.
GtkApplication* register_single_instance(const std::filesystem::path& data_root) {
  GtkApplication* app = gtk_application_new(single_instance_id(data_root).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (app == nullptr) return nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, nullptr)) {
    g_object_unref(app);
    return nullptr;
  }
  return app;
}

// Asks the window that registered the name first to come to the front; sent before this process ends.
void present_running_window(GtkApplication* app) {
  g_application_activate(G_APPLICATION(app));
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app))) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
}

void on_activate(GApplication*, gpointer data) { gtk_window_present(GTK_WINDOW(static_cast<Window*>(data)->window)); }

// SIGTERM, SIGINT and SIGHUP close the window as its close button does, so the program ends the one way.
gboolean on_end_signal(gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->window != nullptr) {
    gtk_widget_destroy(w->window);
    w->window = nullptr;
  } else {
    gtk_main_quit();
  }
  return G_SOURCE_REMOVE;
}

bool open_window(Window& w, const WindowSeams& seams, const std::filesystem::path& app_data_folder) {
  if (!build_window(w, seams, app_data_folder)) return false;
  gtk_widget_show_all(w.window);
  return true;
}

}  // namespace

bool window_display_available(int& argc, char**& argv) {
  g_set_prgname("taliven");
  return gtk_init_check(&argc, &argv) == TRUE;
}

int run_window_app(const AppContext& context, Runtime& runtime, InvokeHandler handler, SetupStep setup,
                   EndStep end, const WindowSeams& seams) {
  mark_main_thread();
  WindowShell shell(runtime, seams.dialogs);
  Window w;
  w.context = &context;
  w.shell = &shell;
  w.handler = seams.wrap_handler ? seams.wrap_handler(std::move(handler), shell) : std::move(handler);

  auto folder = shell.app_data_folder();
  if (!folder) {
    std::fputs("Taliven failed to start.\n", stderr);
    return 1;
  }
  // A launch on a data folder whose window is open brings that window forward and opens none of its own;
  // the setup step then refuses it, as it refuses any second start on the folder.
  GtkApplication* app = register_single_instance(*folder / kDataRootName);
  const bool remote = app != nullptr && g_application_get_is_remote(G_APPLICATION(app));
  if (remote) present_running_window(app);
  if (app != nullptr && !remote) g_signal_connect(app, "activate", G_CALLBACK(on_activate), &w);
  if (!remote && !open_window(w, seams, *folder)) {
    std::fputs("Taliven failed to start.\n", stderr);
    return 1;
  }

  // The setup step runs before the page exists, so no command can arrive ahead of it.
  if (auto ok = setup(shell); !ok) {
    write_setup_failure(ok.error(), shell);
    std::_Exit(1);
  }
  if (remote && !open_window(w, seams, *folder)) {
    std::fputs("Taliven failed to start.\n", stderr);
    return 1;
  }
  webkit_web_view_load_uri(w.view, (std::string(kPageOrigin) + context.window.page).c_str());
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_end_signal, &w);
  gtk_main();

  // No command comes any more: the loop that delivers them has ended. Nothing posted to it runs either, so
  // a dialog asked from now on answers as cancelled instead of waiting for it.
  w.shell->window_emitter().set_view(nullptr);
  w.shell->gtk_dialogs().close();
  if (end) end(shell);
  if (app != nullptr) g_object_unref(app);
  return 0;
}

}  // namespace taliven
