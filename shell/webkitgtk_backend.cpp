#include "shell/webkitgtk_backend.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace shell {

namespace {

constexpr const char* kLabelKey = "shell-window-label";

class WebKitGtkBackend;

struct WindowState {
  WebKitGtkBackend* backend;
  std::string label;
  WebKitWebView* view = nullptr;
};

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "";
  }
}

// What follows "<scheme>://<host>" in a local-scheme address.
std::string_view request_target_of(std::string_view uri) {
  const std::size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return uri;
  const std::string_view rest = uri.substr(scheme_end + 3);
  const std::size_t path = rest.find_first_of("/?#");
  if (path == std::string_view::npos) return "/";
  return rest.substr(path);
}

std::string string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  }
  if (value) g_object_unref(value);
  return out;
}

class WebKitGtkBackend final : public Backend {
 public:
  ~WebKitGtkBackend() override = default;

  Result<Done, std::string> start(std::string_view local_scheme, std::string page_script,
                                  BackendHandlers handlers) override {
    if (!gtk_init_check(nullptr, nullptr)) {
      return std::string("failed to initialise the window system: cannot open a display");
    }
    local_scheme_ = std::string(local_scheme);
    page_script_ = std::move(page_script);
    handlers_ = std::move(handlers);

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, local_scheme_.c_str(), &on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, local_scheme_.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, local_scheme_.c_str());
    return Done{};
  }

  Result<Done, std::string> create_window(const WindowSpec& spec) override {
    auto state = std::make_unique<WindowState>();
    state->backend = this;
    state->label = spec.label;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(spec.width),
                                static_cast<int>(spec.height));
    gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), spec.focus);
    if (spec.icon &&
        spec.icon->pixels.size() == std::size_t{spec.icon->width} * spec.icon->height * 4) {
      GBytes* pixels = g_bytes_new_static(spec.icon->pixels.data(), spec.icon->pixels.size());
      GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(
          pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(spec.icon->width),
          static_cast<int>(spec.icon->height), static_cast<int>(spec.icon->width * 4));
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
      g_bytes_unref(pixels);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(page_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    const std::string handler(kBridgeHandlerName);
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&on_bridge_message), state.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                           nullptr);

    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    g_object_unref(content);  // the view holds it
    state->view = WEBKIT_WEB_VIEW(view);
    g_object_set_data_full(G_OBJECT(view), kLabelKey, g_strdup(spec.label.c_str()), g_free);
    gtk_container_add(GTK_CONTAINER(window), view);

    g_signal_connect(window, "destroy", G_CALLBACK(&on_window_destroyed), this);
    windows_.push_back(std::move(state));
    ++open_windows_;

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), spec.start_url.c_str());
    if (spec.visible) {
      gtk_widget_show_all(window);
      if (spec.focus) gtk_window_present(GTK_WINDOW(window));
    } else {
      gtk_widget_show(view);
    }
    return Done{};
  }

  void when_ready(std::function<void()> task) override {
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  int run_loop() override {
    if (!exit_code_ && open_windows_ > 0) gtk_main();
    return exit_code_.value_or(0);
  }

  void exit(int code) override {
    if (exit_code_) return;
    exit_code_ = code;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

 private:
  static void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* self = static_cast<WebKitGtkBackend*>(data);
    if (--self->open_windows_ == 0) self->exit(0);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<WebKitGtkBackend*>(data);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* label =
        view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey)) : nullptr;
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const LocalResponse answer =
        self->handlers_.serve_local(label ? label : "", request_target_of(uri));

    GBytes* body = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                          reason_phrase(answer.status));
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
    for (const auto& [name, value] : answer.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
  }

  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    BridgeAnswer answer;
    if (!jsc_value_is_object(message)) {
      answer.error = "a bridge message must be an object";
    } else {
      BridgeCall call;
      call.command = string_property(message, "command");
      call.invoke_key = string_property(message, "key");
      call.args_json = string_property(message, "args");
      const char* page = webkit_web_view_get_uri(state->view);
      call.page_url = page ? page : "";
      call.window_label = state->label;
      call.webview_label = state->label;  // one web view per window, labelled like it
      answer = state->backend->handlers_.invoke(call);
    }
    const std::string text = answer_json(answer);
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return TRUE;
  }

  std::string local_scheme_;
  std::string page_script_;
  BackendHandlers handlers_;
  std::vector<std::unique_ptr<WindowState>> windows_;
  int open_windows_ = 0;
  std::optional<int> exit_code_;
};

}  // namespace

std::unique_ptr<Backend> make_webkitgtk_backend() {
  return std::make_unique<WebKitGtkBackend>();
}

}  // namespace shell
