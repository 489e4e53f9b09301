#include "shell/webkitgtk_backend.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "shell/download_name.h"
#include "shell/link_route.h"
#include "shell/unreachable_page.h"

namespace shell {

namespace {

constexpr const char* kLabelKey = "shell-window-label";
constexpr const char* kDownloadPathKey = "shell-download-path";
constexpr const char* kDownloadFailedKey = "shell-download-failed";
constexpr const char* kScriptDialogKey = "shell-script-dialog";
constexpr const char* kStateKey = "shell-window-state";
// Size of a window opened by a page that asked for none.
constexpr int kOpenedWindowWidth = 800;
constexpr int kOpenedWindowHeight = 600;
// Room between the downloads' notice and the window's edges, in logical pixels.
constexpr int kNoticeMargin = 12;
// How long the downloads' notice stays up unless its close mark is pressed first.
constexpr unsigned kNoticeSeconds = 6;

// Read before a print, in a world of its own so that the page's scripts cannot change what it
// sees: the page's title (the web view may not know it yet in a window that a script wrote),
// and its own paper, from its @page rules as the cascade settles them (a later rule over an
// earlier one, !important over both), as "width height top right bottom left" in millimetres
// (a margin the rules leave out is -1), or "" when they name no size. WebKit lays the page out
// on the paper of the print dialog only, so the shell hands that paper over.
constexpr const char* kPageSizeScript = R"JS((() => {
  const perMm = { mm: 1, cm: 10, in: 25.4, pt: 25.4 / 72, pc: 25.4 / 6, px: 25.4 / 96 };
  const named = { a5: [148, 210], a4: [210, 297], a3: [297, 420], b5: [176, 250], b4: [250, 353],
                  letter: [215.9, 279.4], legal: [215.9, 355.6], ledger: [279.4, 431.8] };
  const length = text => {
    const m = /^(\d*\.?\d+)(mm|cm|in|pt|pc|px)$/.exec(text);
    return m ? Number(m[1]) * perMm[m[2]] : (text === '0' ? 0 : null);
  };
  const paper = text => {
    const words = text.trim().toLowerCase().split(/\s+/);
    const landscape = words.includes('landscape');
    const rest = words.filter(w => w !== 'portrait' && w !== 'landscape');
    if (rest.length === 1 && named[rest[0]]) {
      const size = named[rest[0]].slice();
      return landscape ? size.reverse() : size;
    }
    if (rest.length >= 1 && length(rest[0]) > 0) {
      const w = length(rest[0]);
      const h = rest.length > 1 ? length(rest[1]) : w;
      if (h > 0) return [w, h];
    }
    return null;
  };
  const sides = ['top', 'right', 'bottom', 'left'];
  const won = {};  // property: [important, value]
  for (const sheet of Array.from(document.styleSheets)) {
    let rules;
    try { rules = Array.from(sheet.cssRules); } catch (e) { continue; }
    for (const rule of rules) {
      if (!(rule instanceof CSSPageRule) || rule.selectorText) continue;
      for (const name of ['size'].concat(sides.map(side => 'margin-' + side))) {
        const value = rule.style.getPropertyValue(name).trim();
        if (!value) continue;
        const important = rule.style.getPropertyPriority(name) === 'important';
        if (!won[name] || important || !won[name][0]) won[name] = [important, value];
      }
    }
  }
  const size = won.size && paper(won.size[1]);
  if (!size) return { title: document.title, paper: '' };
  const margins = sides.map(side => {
    const m = won['margin-' + side] && length(won['margin-' + side][1]);
    return m === null || m === undefined ? -1 : m;
  });
  return { title: document.title, paper: size.concat(margins).join(' ') };
})())JS";

// WebKit lays a printed page out 1.25 times as wide as the paper's printable width in points
// and scales it down onto it, so a CSS pixel would print as 0.8 pt where it measures 0.75 pt
// (1/96 in): everything 1/15 larger than its CSS size, a 72 mm receipt 76.8 mm wide. On paper
// the page is zoomed by 0.75 / 0.8 so that its millimetres are the paper's.
constexpr const char* kPrintScaleStyle = "@media print { html { zoom: 0.9375; } }";

class WebKitGtkBackend;

struct WindowState {
  WebKitGtkBackend* backend;
  std::string label;
  // A window made at start: closing the last of them ends the program. Windows that pages open
  // do not keep it running, and a page cannot close a window made at start.
  bool primary = false;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* notice = nullptr;  // the downloads' info bar above the view
  GtkWidget* notice_text = nullptr;
  GtkWidget* notice_close = nullptr;  // its close mark, the one part of it that takes the pointer
  guint notice_source = 0;            // hides the notice
  std::string start_url;              // a window made at start: the application's address
  WebKitWebView* opener = nullptr;    // a window a page opened: the view of that page
  // While the address does not answer: the address, the last wait, and the pending attempt.
  std::string unreachable_uri;
  unsigned retry_delay = 0;
  guint retry_source = 0;
  // While its print dialog is up or it prints: a window.close() of its page waits for the end.
  bool printing = false;
  bool close_after_print = false;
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

bool is_http(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://");
}

// The folder downloads go to: the user's download folder, or the home folder where none is set
// up or it does not exist.
std::string download_folder() {
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (special && g_file_test(special, G_FILE_TEST_IS_DIR)) return special;
  return g_get_home_dir();
}

class WebKitGtkBackend final : public Backend {
 public:
  ~WebKitGtkBackend() override {
    if (icon_) g_object_unref(icon_);
    if (print_settings_) g_object_unref(print_settings_);
    if (page_setup_) g_object_unref(page_setup_);
  }

  Result<Done, std::string> start(std::string_view local_scheme, std::string app_name,
                                  std::string page_script, BackendHandlers handlers) override {
    if (!gtk_init_check(nullptr, nullptr)) {
      return std::string("failed to initialise the window system: cannot open a display");
    }
    app_name_ = std::move(app_name);
    if (!app_name_.empty()) g_set_application_name(app_name_.c_str());
    local_scheme_ = std::string(local_scheme);
    page_script_ = std::move(page_script);
    handlers_ = std::move(handlers);

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, local_scheme_.c_str(), &on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, local_scheme_.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, local_scheme_.c_str());
    g_signal_connect(context, "download-started", G_CALLBACK(&on_download_started), this);
    return Done{};
  }

  Result<Done, std::string> create_window(const WindowSpec& spec) override {
    WindowState* state = add_state(spec.label, true);
    state->start_url = spec.start_url;
    make_view(state, nullptr);
    make_frame(state, static_cast<int>(spec.width), static_cast<int>(spec.height));
    GtkWindow* window = GTK_WINDOW(state->window);
    gtk_window_set_title(window, spec.title.c_str());
    gtk_window_set_resizable(window, spec.resizable);
    gtk_window_set_decorated(window, spec.decorations);
    gtk_window_set_focus_on_map(window, spec.focus);
    if (spec.icon &&
        spec.icon->pixels.size() == std::size_t{spec.icon->width} * spec.icon->height * 4) {
      GBytes* pixels = g_bytes_new_static(spec.icon->pixels.data(), spec.icon->pixels.size());
      GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(
          pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(spec.icon->width),
          static_cast<int>(spec.icon->height), static_cast<int>(spec.icon->width * 4));
      gtk_window_set_icon(window, icon);
      g_bytes_unref(pixels);
      // The windows that its pages open carry it too.
      if (icon_) g_object_unref(icon_);
      icon_ = icon;
    }
    ++open_primary_windows_;

    webkit_web_view_load_uri(state->view, spec.start_url.c_str());
    if (spec.visible) {
      gtk_widget_show_all(state->window);
      if (spec.focus) gtk_window_present(window);
    } else {
      gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(state->window)));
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
    if (!exit_code_ && open_primary_windows_ > 0) gtk_main();
    return exit_code_.value_or(0);
  }

  void exit(int code) override {
    if (exit_code_) return;
    exit_code_ = code;
    if (gtk_main_level() > 0) gtk_main_quit();
    // A modal dialog (the print dialog) runs a loop of its own inside ours; cancelled, it lets
    // ours end.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
      if (GTK_IS_DIALOG(item->data))
        gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_CANCEL);
    }
    g_list_free(toplevels);
  }

 private:
  WindowState* add_state(std::string label, bool primary) {
    auto state = std::make_unique<WindowState>();
    state->backend = this;
    state->label = std::move(label);
    state->primary = primary;
    windows_.push_back(std::move(state));
    return windows_.back().get();
  }

  WindowState* state_of(WebKitWebView* view) const {
    for (const auto& state : windows_) {
      if (state->view == view) return state.get();
    }
    return nullptr;
  }

  // The web view of `state`, with the bridge answering for `state`'s labels. A view that a page
  // opens is related to the opener's, so that the opener gets a live window object; it still has
  // a content manager of its own, so its calls never carry the opener's labels. The web view
  // API does not say which frame posted a message, so the key goes into the top frame only.
  void make_view(WindowState* state, WebKitWebView* related) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(page_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    WebKitUserStyleSheet* print_scale =
        webkit_user_style_sheet_new(kPrintScaleStyle, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, print_scale);
    webkit_user_style_sheet_unref(print_scale);
    const std::string handler(kBridgeHandlerName);
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&on_bridge_message), state);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                           nullptr);
    GtkWidget* view = related
                          ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                    "user-content-manager", content, nullptr))
                          : webkit_web_view_new_with_user_content_manager(content);
    g_object_unref(content);  // the view holds it
    state->view = WEBKIT_WEB_VIEW(view);
    g_object_set_data_full(G_OBJECT(view), kLabelKey, g_strdup(state->label.c_str()), g_free);
    g_object_set_data(G_OBJECT(view), kStateKey, state);
    g_signal_connect(view, "create", G_CALLBACK(&on_create), this);
    g_signal_connect(view, "close", G_CALLBACK(&on_close), state);
    g_signal_connect(view, "load-failed", G_CALLBACK(&on_load_failed), state);
    g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), state);
    g_signal_connect(view, "print", G_CALLBACK(&on_print), this);
    g_signal_connect(view, "script-dialog", G_CALLBACK(&on_script_dialog), state);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), state);
  }

  // The top-level window around `state`'s view, with the downloads' notice (hidden) laid over
  // the view's lower right corner: shown, it moves nothing of the page under the pointer.
  void make_frame(WindowState* state, int width, int height) {
    state->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(state->window), width, height);
    // A group of its own: a modal dialog of this window (its print dialog) leaves the others,
    // and their close buttons, working.
    GtkWindowGroup* group = gtk_window_group_new();
    gtk_window_group_add_window(group, GTK_WINDOW(state->window));
    g_object_unref(group);  // the window holds it
    GtkWidget* overlay = gtk_overlay_new();
    state->notice = gtk_info_bar_new();
    gtk_info_bar_set_message_type(GTK_INFO_BAR(state->notice), GTK_MESSAGE_INFO);
    state->notice_text = gtk_label_new("");
    gtk_label_set_line_wrap(GTK_LABEL(state->notice_text), TRUE);
    gtk_label_set_xalign(GTK_LABEL(state->notice_text), 0);
    gtk_label_set_max_width_chars(GTK_LABEL(state->notice_text), 60);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(state->notice))),
                      state->notice_text);
    gtk_widget_show(state->notice_text);
    state->notice_close =
        gtk_button_new_from_icon_name("window-close-symbolic", GTK_ICON_SIZE_MENU);
    gtk_button_set_relief(GTK_BUTTON(state->notice_close), GTK_RELIEF_NONE);
    gtk_widget_set_tooltip_text(state->notice_close, "Close");
    gtk_widget_set_valign(state->notice_close, GTK_ALIGN_CENTER);
    gtk_info_bar_add_action_widget(GTK_INFO_BAR(state->notice), state->notice_close,
                                   GTK_RESPONSE_CLOSE);
    gtk_widget_show(state->notice_close);
    gtk_widget_set_no_show_all(state->notice, TRUE);
    g_signal_connect(state->notice, "response", G_CALLBACK(&on_notice_response), state);
    gtk_widget_set_halign(state->notice, GTK_ALIGN_END);
    gtk_widget_set_valign(state->notice, GTK_ALIGN_END);
    gtk_widget_set_margin_end(state->notice, kNoticeMargin);
    gtk_widget_set_margin_bottom(state->notice, kNoticeMargin);
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(state->view));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), state->notice);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), state->notice, TRUE);
    g_signal_connect_after(state->notice, "map", G_CALLBACK(&on_notice_mapped), state);
    g_signal_connect(state->window, "event", G_CALLBACK(&on_window_event), state);
    gtk_container_add(GTK_CONTAINER(state->window), overlay);
    g_signal_connect(state->window, "key-press-event", G_CALLBACK(&on_key_press), state);
    g_signal_connect(state->window, "destroy", G_CALLBACK(&on_window_destroyed), state);
  }

  static void show_notice(WindowState* state, const std::string& text, GtkMessageType type) {
    gtk_label_set_text(GTK_LABEL(state->notice_text), text.c_str());
    gtk_info_bar_set_message_type(GTK_INFO_BAR(state->notice), type);
    gtk_widget_show(state->notice);
    if (state->notice_source) g_source_remove(state->notice_source);
    state->notice_source = g_timeout_add_seconds(
        kNoticeSeconds,
        [](gpointer data) -> gboolean {
          auto* state = static_cast<WindowState*>(data);
          state->notice_source = 0;
          gtk_widget_hide(state->notice);
          return G_SOURCE_REMOVE;
        },
        state);
  }

  // Only its close mark takes the pointer: a click anywhere else on the notice reaches the page
  // beneath. Every window of the notice but the mark's passes the pointer through, and GDK then
  // hands it to the top-level window, which gives it to the view as the view's own.
  static void on_notice_mapped(GtkWidget* notice, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    GdkWindow* window = gtk_widget_get_window(notice);
    // Never the window's own, which the page draws in too.
    if (window && window != gtk_widget_get_window(state->window)) {
      pass_through_but(window, state->notice_close);
    }
  }

  static void pass_through_but(GdkWindow* window, GtkWidget* keep) {
    gpointer owner = nullptr;
    gdk_window_get_user_data(window, &owner);
    if (owner == keep) return;
    gdk_window_set_pass_through(window, TRUE);
    GList* children = gdk_window_get_children(window);
    for (GList* child = children; child; child = child->next) {
      pass_through_but(GDK_WINDOW(child->data), keep);
    }
    g_list_free(children);
  }

  static gboolean on_window_event(GtkWidget* window, GdkEvent* event, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(state->view));
    const GdkEventType type = gdk_event_get_event_type(event);
    const bool pointer = type == GDK_BUTTON_PRESS || type == GDK_2BUTTON_PRESS ||
                         type == GDK_3BUTTON_PRESS || type == GDK_BUTTON_RELEASE ||
                         type == GDK_MOTION_NOTIFY || type == GDK_SCROLL;
    if (!pointer || !target || event->any.window != gtk_widget_get_window(window)) return FALSE;
    int dx = 0;
    int dy = 0;
    gtk_widget_translate_coordinates(window, GTK_WIDGET(state->view), 0, 0, &dx, &dy);
    // Only what falls on the page: with client-side decorations the window's own surface also
    // holds the title bar and the resize edges, whose presses stay the window's.
    double ex = 0;
    double ey = 0;
    if (!gdk_event_get_coords(event, &ex, &ey)) return FALSE;
    ex += dx;
    ey += dy;
    if (ex < 0 || ey < 0 || ex >= gtk_widget_get_allocated_width(GTK_WIDGET(state->view)) ||
        ey >= gtk_widget_get_allocated_height(GTK_WIDGET(state->view))) {
      return FALSE;
    }
    GdkEvent* passed = gdk_event_copy(event);
    g_object_unref(passed->any.window);
    passed->any.window = GDK_WINDOW(g_object_ref(target));
    switch (type) {
      case GDK_MOTION_NOTIFY:
        passed->motion.x += dx;
        passed->motion.y += dy;
        break;
      case GDK_SCROLL:
        passed->scroll.x += dx;
        passed->scroll.y += dy;
        break;
      default:
        passed->button.x += dx;
        passed->button.y += dy;
        break;
    }
    const gboolean handled = gtk_widget_event(GTK_WIDGET(state->view), passed);
    gdk_event_free(passed);
    return handled;
  }

  static void on_notice_response(GtkInfoBar*, int, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    if (state->notice_source) g_source_remove(state->notice_source);
    state->notice_source = 0;
    gtk_widget_hide(state->notice);
  }

  static void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    WebKitGtkBackend* self = state->backend;
    if (state->retry_source) g_source_remove(state->retry_source);
    if (state->notice_source) g_source_remove(state->notice_source);
    // The view may outlive this window by a little; nothing of it may reach the state again.
    g_signal_handlers_disconnect_by_data(state->view, state);
    g_object_set_data(G_OBJECT(state->view), kStateKey, nullptr);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(state->view),
                                         state);
    const bool primary = state->primary;
    // A page's windows share its web process, whose memory cache keeps what a closed one
    // loaded: emptied as each closes, so that print windows opened again and again do not
    // pile it up.
    if (!primary) webkit_web_context_clear_cache(webkit_web_context_get_default());
    std::erase_if(self->windows_, [state](const auto& held) { return held.get() == state; });
    if (primary && --self->open_primary_windows_ == 0) self->exit(0);
  }

  // A page asks for a new browsing context (window.open, a link with a target): a window of its
  // own, with a label that no grant names.
  // An address of another application's (window.open("mailto:...")) opens no window.
  static GtkWidget* on_create(WebKitWebView* opener, WebKitNavigationAction* action,
                              gpointer data) {
    auto* self = static_cast<WebKitGtkBackend*>(data);
    if (self->hand_out(opener, action)) return nullptr;
    WindowState* state =
        self->add_state("opened-" + std::to_string(++self->opened_windows_), false);
    state->opener = opener;
    self->make_view(state, opener);
    self->make_frame(state, kOpenedWindowWidth, kOpenedWindowHeight);
    if (self->icon_) gtk_window_set_icon(GTK_WINDOW(state->window), self->icon_);
    g_signal_connect(state->view, "ready-to-show", G_CALLBACK(&on_ready_to_show), state);
    g_signal_connect(state->view, "notify::title", G_CALLBACK(&on_title_changed), state);
    return GTK_WIDGET(state->view);
  }

  static void on_ready_to_show(WebKitWebView* view, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
    int width = kOpenedWindowWidth;
    int height = kOpenedWindowHeight;
    if (geometry.width > 0 && geometry.height > 0) {
      width = geometry.width;
      height = geometry.height;
    }
    place_over_opener(state, width, height);
    gtk_widget_show_all(state->window);
    gtk_window_present(GTK_WINDOW(state->window));
  }

  // A window a page opened goes over the middle of its opener's window, moved and, where it
  // must, made smaller so that all of it, its frame included, is on the opener's monitor. The
  // frame of a window not yet shown is taken to be as wide as the opener's.
  static void place_over_opener(WindowState* state, int width, int height) {
    GtkWindow* window = GTK_WINDOW(state->window);
    const WindowState* opener = state->backend->state_of(state->opener);
    // The opener's own opener, up to a window made at start, where the page's window is gone.
    GtkWidget* over = opener ? opener->window : nullptr;
    if (!over) {
      for (const auto& held : state->backend->windows_) {
        if (held->primary) {
          over = held->window;
          break;
        }
      }
    }
    GdkWindow* over_gdk = over ? gtk_widget_get_window(over) : nullptr;
    if (!over_gdk || !gtk_widget_get_visible(over)) {
      gtk_window_set_default_size(window, width, height);
      return;
    }
    GdkRectangle frame{};
    gdk_window_get_frame_extents(over_gdk, &frame);
    int inner_x = 0;
    int inner_y = 0;
    gdk_window_get_origin(over_gdk, &inner_x, &inner_y);
    const int over_width = gdk_window_get_width(over_gdk);
    const int over_height = gdk_window_get_height(over_gdk);
    const int left = std::max(0, inner_x - frame.x);
    const int top = std::max(0, inner_y - frame.y);
    const int right = std::max(0, frame.x + frame.width - inner_x - over_width);
    const int bottom = std::max(0, frame.y + frame.height - inner_y - over_height);

    GdkRectangle area{};
    gdk_monitor_get_workarea(
        gdk_display_get_monitor_at_window(gdk_window_get_display(over_gdk), over_gdk), &area);
    width = std::min(width, area.width - left - right);
    height = std::min(height, area.height - top - bottom);
    const int frame_width = width + left + right;
    const int frame_height = height + top + bottom;
    int x = frame.x + (frame.width - frame_width) / 2;
    int y = frame.y + (frame.height - frame_height) / 2;
    x = std::clamp(x, area.x, area.x + area.width - frame_width);
    y = std::clamp(y, area.y, area.y + area.height - frame_height);
    gtk_window_set_default_size(window, width, height);
    gtk_window_move(window, x, y);
  }

  static void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    const char* title = webkit_web_view_get_title(view);
    gtk_window_set_title(GTK_WINDOW(state->window), title ? title : "");
  }

  // window.close(): honoured for windows that pages opened.
  static void on_close(WebKitWebView*, gpointer data) {
    close_page_window(static_cast<WindowState*>(data));
  }

  static void close_page_window(WindowState* state) {
    if (state->primary) return;
    if (state->printing) {
      state->close_after_print = true;
    } else {
      gtk_widget_destroy(state->window);
    }
  }

  // Links: an address of another application's goes to the desktop's handler for it, and the
  // window stays as it was; in a window a page opened, a link to the application itself closes
  // that window and brings the main window forward rather than loading the application again.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (state->backend->hand_out(view, action)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || state->primary) return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    WindowState* home = uri ? state->backend->app_window_of(uri) : nullptr;
    if (!home) return FALSE;
    webkit_policy_decision_ignore(decision);
    gtk_window_present(GTK_WINDOW(home->window));
    // Not while WebKit is still deciding about this view's navigation.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          auto* view = static_cast<WebKitWebView*>(data);
          if (WindowState* state =
                  static_cast<WindowState*>(g_object_get_data(G_OBJECT(view), kStateKey))) {
            close_page_window(state);
          }
          return G_SOURCE_REMOVE;
        },
        g_object_ref(view), g_object_unref);
    return TRUE;
  }

  // The window made at start whose application `uri` is, or null.
  WindowState* app_window_of(const char* uri) const {
    for (const auto& held : windows_) {
      if (held->primary && is_app_address(uri, held->start_url)) return held.get();
    }
    return nullptr;
  }

  // True when `action` leads to an address that no window shows: then it has gone to the
  // desktop's handler for its scheme, where the user asked for it (a click, a key), and nowhere
  // otherwise: a page cannot start another application by itself.
  bool hand_out(WebKitWebView* view, WebKitNavigationAction* action) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || window_shows(uri, local_scheme_)) return false;
    if (!webkit_navigation_action_is_user_gesture(action)) return true;
    GdkAppLaunchContext* launch =
        gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(view)));
    g_app_info_launch_default_for_uri_async(uri, G_APP_LAUNCH_CONTEXT(launch), nullptr,
                                            &on_handed_out, g_object_ref(view));
    g_object_unref(launch);
    return true;
  }

  // No application for the scheme, or it failed to start: the window says so in its notice.
  static void on_handed_out(GObject*, GAsyncResult* result, gpointer data) {
    auto* view = static_cast<WebKitWebView*>(data);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
      if (auto* state = static_cast<WindowState*>(g_object_get_data(G_OBJECT(view), kStateKey))) {
        show_notice(state, std::string("The link could not be opened: ") + error->message,
                    GTK_MESSAGE_ERROR);
      }
      g_error_free(error);
    }
    g_object_unref(view);
  }

  // window.print() and the print dialog: on the page's own paper where its @page rule names one.
  static gboolean on_print(WebKitWebView* view, WebKitPrintOperation* operation, gpointer data) {
    auto* self = static_cast<WebKitGtkBackend*>(data);
    WindowState* state = self->state_of(view);
    if (!state) return FALSE;
    if (state->printing) return TRUE;  // one dialog a window
    state->printing = true;
    auto* job = new PrintJob{self, WEBKIT_WEB_VIEW(g_object_ref(view)),
                             WEBKIT_PRINT_OPERATION(g_object_ref(operation))};
    webkit_web_view_evaluate_javascript(view, kPageSizeScript, -1, "shell-print", nullptr, nullptr,
                                        &on_page_read, job);
    return TRUE;
  }

  struct PrintJob {
    WebKitGtkBackend* backend;
    WebKitWebView* view;
    WebKitPrintOperation* operation;
  };

  static void on_page_read(GObject*, GAsyncResult* result, gpointer data) {
    auto* job = static_cast<PrintJob*>(data);
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(job->view, result, nullptr);
    WindowState* state = job->backend->state_of(job->view);
    std::string title;
    bool own_paper = false;
    if (value && jsc_value_is_object(value) && state) {
      if (GtkPageSetup* setup = page_setup_of(string_property(value, "paper").c_str())) {
        webkit_print_operation_set_page_setup(job->operation, setup);
        g_object_unref(setup);
        own_paper = true;
      }
      title = string_property(value, "title");
    }
    if (value) g_object_unref(value);
    if (!state) return end_print(job);
    WebKitGtkBackend* self = job->backend;
    // A page without paper of its own gets the paper chosen last for such a page.
    if (!own_paper && self->page_setup_) {
      webkit_print_operation_set_page_setup(job->operation, self->page_setup_);
    }
    self->offer_file(job->operation, title);
    g_signal_connect(job->operation, "finished", G_CALLBACK(&on_print_finished), job);
    // The print may be over, and the job gone, by the time the dialog's answer is back.
    auto* operation = WEBKIT_PRINT_OPERATION(g_object_ref(job->operation));
    const WebKitPrintOperationResponse response =
        webkit_print_operation_run_dialog(operation, GTK_WINDOW(state->window));
    if (response == WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) {
      self->keep_choices(operation, own_paper);
    } else {
      end_print(job);
    }
    g_object_unref(operation);
  }

  // What the dialog printed with (the printer, Print to File, its folder and format) is offered
  // again for the rest of the session, and so is its paper for pages without paper of their own.
  void keep_choices(WebKitPrintOperation* operation, bool own_paper) {
    if (GtkPrintSettings* chosen = webkit_print_operation_get_print_settings(operation)) {
      if (print_settings_) g_object_unref(print_settings_);
      print_settings_ = gtk_print_settings_copy(chosen);
    }
    GtkPageSetup* paper = own_paper ? nullptr : webkit_print_operation_get_page_setup(operation);
    if (paper) {
      if (page_setup_) g_object_unref(page_setup_);
      page_setup_ = gtk_page_setup_copy(paper);
    }
  }

  // The print settings chosen last, or else the dialog's own, with Print to File in the folder
  // chosen last (at first the download folder) and, where the page has a title, that title as
  // the name: the first free one, like a download's.
  void offer_file(WebKitPrintOperation* operation, const std::string& title) const {
    GtkPrintSettings* current =
        print_settings_ ? print_settings_ : webkit_print_operation_get_print_settings(operation);
    GtkPrintSettings* settings =
        current ? gtk_print_settings_copy(current) : gtk_print_settings_new();
    const std::string folder = print_folder(settings);
    // The file chosen last is no name for this one.
    gtk_print_settings_unset(settings, GTK_PRINT_SETTINGS_OUTPUT_URI);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_DIR, folder.c_str());  // a path
    gtk_print_settings_unset(settings, GTK_PRINT_SETTINGS_OUTPUT_BASENAME);
    if (!title.empty()) {
      const char* format = gtk_print_settings_get(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT);
      const std::string extension = std::string(".") + (format && *format ? format : "pdf");
      const std::string name =
          free_download_name(safe_download_name(title) + extension, [&](const std::string& n) {
            char* path = g_build_filename(folder.c_str(), n.c_str(), nullptr);
            const bool taken = g_file_test(path, G_FILE_TEST_EXISTS);
            g_free(path);
            return taken;
          });
      gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_BASENAME,
                             name.substr(0, name.size() - extension.size()).c_str());
    }
    webkit_print_operation_set_print_settings(operation, settings);
    g_object_unref(settings);
  }

  // The folder of the file printed last, or the one offered last, where it is there; else the
  // download folder.
  static std::string print_folder(GtkPrintSettings* settings) {
    if (const char* uri = gtk_print_settings_get(settings, GTK_PRINT_SETTINGS_OUTPUT_URI)) {
      if (char* path = g_filename_from_uri(uri, nullptr, nullptr)) {
        char* dir = g_path_get_dirname(path);
        const std::string folder = g_file_test(dir, G_FILE_TEST_IS_DIR) ? dir : "";
        g_free(dir);
        g_free(path);
        if (!folder.empty()) return folder;
      }
    }
    const char* offered = gtk_print_settings_get(settings, GTK_PRINT_SETTINGS_OUTPUT_DIR);
    if (offered && g_file_test(offered, G_FILE_TEST_IS_DIR)) return offered;
    return download_folder();
  }

  // "width height top right bottom left" in millimetres as kPageSizeScript gives its paper; null
  // for anything else.
  static GtkPageSetup* page_setup_of(const char* text) {
    double numbers[6];
    const char* at = text;
    for (double& number : numbers) {
      char* end = nullptr;
      number = g_ascii_strtod(at, &end);
      if (end == at) return nullptr;
      at = end;
    }
    if (!(numbers[0] > 0 && numbers[1] > 0)) return nullptr;
    GtkPaperSize* paper =
        gtk_paper_size_new_custom("page", "Page", numbers[0], numbers[1], GTK_UNIT_MM);
    GtkPageSetup* setup = gtk_page_setup_new();
    gtk_page_setup_set_orientation(setup, GTK_PAGE_ORIENTATION_PORTRAIT);
    gtk_page_setup_set_paper_size(setup, paper);
    gtk_paper_size_free(paper);
    if (numbers[2] >= 0) gtk_page_setup_set_top_margin(setup, numbers[2], GTK_UNIT_MM);
    if (numbers[3] >= 0) gtk_page_setup_set_right_margin(setup, numbers[3], GTK_UNIT_MM);
    if (numbers[4] >= 0) gtk_page_setup_set_bottom_margin(setup, numbers[4], GTK_UNIT_MM);
    if (numbers[5] >= 0) gtk_page_setup_set_left_margin(setup, numbers[5], GTK_UNIT_MM);
    return setup;
  }

  static void on_print_finished(WebKitPrintOperation*, gpointer data) {
    end_print(static_cast<PrintJob*>(data));
  }

  // The print is over (printed, failed or cancelled): a close that waited for it happens now.
  static void end_print(PrintJob* job) {
    g_signal_handlers_disconnect_by_data(job->operation, job);
    if (WindowState* state = job->backend->state_of(job->view)) {
      state->printing = false;
      if (state->close_after_print) gtk_widget_destroy(state->window);
    }
    g_object_unref(job->operation);
    g_object_unref(job->view);
    delete job;
  }

  // alert() and confirm(): a dialog titled with the application's name, modal to the window that
  // asked, with the page's text and WebKit's buttons (OK; Cancel and OK). The page waits until
  // it is answered or its window closes. Other kinds are WebKit's own.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* asked, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(asked);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(state->window),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
        confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
        webkit_script_dialog_get_message(asked));
    gtk_window_set_title(GTK_WINDOW(dialog), state->backend->app_name_.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    g_object_set_data(G_OBJECT(dialog), kScriptDialogKey, webkit_script_dialog_ref(asked));
    g_signal_connect(dialog, "destroy", G_CALLBACK(&on_script_dialog_destroyed), nullptr);
    g_signal_connect(dialog, "response", G_CALLBACK(&on_script_dialog_response), nullptr);
    gtk_widget_show(dialog);
    return TRUE;
  }

  static void on_script_dialog_response(GtkDialog* dialog, int response, gpointer) {
    auto* asked =
        static_cast<WebKitScriptDialog*>(g_object_get_data(G_OBJECT(dialog), kScriptDialogKey));
    if (webkit_script_dialog_get_dialog_type(asked) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
      webkit_script_dialog_confirm_set_confirmed(asked, response == GTK_RESPONSE_OK);
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }

  // Answered, or gone with its window: the page goes on.
  static void on_script_dialog_destroyed(GtkWidget* dialog, gpointer) {
    auto* asked =
        static_cast<WebKitScriptDialog*>(g_object_steal_data(G_OBJECT(dialog), kScriptDialogKey));
    if (!asked) return;
    webkit_script_dialog_close(asked);
    webkit_script_dialog_unref(asked);
  }

  // F5 and Ctrl+R load the page again; on the unreachable page, they try its address again.
  // Ctrl+W closes a window that a page opened, as its close button does; the main window's page
  // gets it like any other key.
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    const bool control =
        (event->state & gtk_accelerator_get_default_mod_mask()) == GDK_CONTROL_MASK;
    if (control && (event->keyval == GDK_KEY_w || event->keyval == GDK_KEY_W) && !state->primary) {
      gtk_window_close(GTK_WINDOW(state->window));
      return TRUE;
    }
    const bool reload = (event->keyval == GDK_KEY_F5 && !(event->state & GDK_CONTROL_MASK)) ||
                        (control && (event->keyval == GDK_KEY_r || event->keyval == GDK_KEY_R));
    if (!reload) return FALSE;
    retry_now(state);
    return TRUE;
  }

  static void retry_now(WindowState* state) {
    if (!state->unreachable_uri.empty()) {
      webkit_web_view_load_uri(state->view, state->unreachable_uri.c_str());
    } else {
      const char* uri = webkit_web_view_get_uri(state->view);
      if (uri && is_http(uri)) webkit_web_view_reload(state->view);
    }
  }

  // An address that does not answer: the unreachable page in its place, and another attempt
  // after the next wait. Cancelled loads and refused navigations are no failure of the address.
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, const char* uri,
                                 GError* error, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    if (!uri || !is_http(uri)) return FALSE;
    if (error->domain != WEBKIT_NETWORK_ERROR && error->domain != G_IO_ERROR &&
        error->domain != G_RESOLVER_ERROR && error->domain != G_TLS_ERROR) {
      return FALSE;
    }
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
    state->unreachable_uri = uri;
    webkit_web_view_load_alternate_html(view, unreachable_page(uri).c_str(), uri, nullptr);
    if (state->retry_source) g_source_remove(state->retry_source);
    state->retry_delay = next_retry_delay(state->retry_delay);
    state->retry_source = g_timeout_add_seconds(
        state->retry_delay,
        [](gpointer data) -> gboolean {
          auto* state = static_cast<WindowState*>(data);
          state->retry_source = 0;
          retry_now(state);
          return G_SOURCE_REMOVE;
        },
        state);
    return TRUE;
  }

  // A page that came with an answer of the server: the address answers again.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    if (event != WEBKIT_LOAD_COMMITTED || state->unreachable_uri.empty()) return;
    WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
    WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
    if (!response || webkit_uri_response_get_status_code(response) == 0) return;
    state->unreachable_uri.clear();
    state->retry_delay = 0;
    if (state->retry_source) g_source_remove(state->retry_source);
    state->retry_source = 0;
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(&on_decide_destination), data);
    g_signal_connect(download, "failed", G_CALLBACK(&on_download_failed), data);
    g_signal_connect(download, "finished", G_CALLBACK(&on_download_finished), data);
  }

  // Never over a file that is there: the first free form of the suggested name.
  static gboolean on_decide_destination(WebKitDownload* download, const char* suggested,
                                        gpointer data) {
    auto* self = static_cast<WebKitGtkBackend*>(data);
    const std::string folder = download_folder();
    const std::string name = free_download_name(
        safe_download_name(suggested ? suggested : ""), [&](const std::string& n) {
          char* path = g_build_filename(folder.c_str(), n.c_str(), nullptr);
          const bool taken =
              g_file_test(path, G_FILE_TEST_EXISTS) || self->pending_downloads_.count(path) > 0;
          g_free(path);
          return taken;
        });
    char* path = g_build_filename(folder.c_str(), name.c_str(), nullptr);
    char* uri = g_filename_to_uri(path, nullptr, nullptr);
    self->pending_downloads_.insert(path);
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri);
    g_object_set_data_full(G_OBJECT(download), kDownloadPathKey, path, g_free);
    g_free(uri);
    return TRUE;
  }

  static void on_download_failed(WebKitDownload* download, GError* error, gpointer data) {
    auto* self = static_cast<WebKitGtkBackend*>(data);
    g_object_set_data(G_OBJECT(download), kDownloadFailedKey, GINT_TO_POINTER(1));
    if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
      return;
    if (WindowState* state = self->state_of(webkit_download_get_web_view(download))) {
      show_notice(state, std::string("The download failed: ") + error->message, GTK_MESSAGE_ERROR);
    }
  }

  // Tells the user where the file went, without stopping the work in the window.
  static void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* self = static_cast<WebKitGtkBackend*>(data);
    const char* path =
        static_cast<const char*>(g_object_get_data(G_OBJECT(download), kDownloadPathKey));
    if (!path) return;
    self->pending_downloads_.erase(path);
    if (g_object_get_data(G_OBJECT(download), kDownloadFailedKey)) return;
    WindowState* state = self->state_of(webkit_download_get_web_view(download));
    if (!state) return;
    char* name = g_path_get_basename(path);
    char* folder = g_path_get_dirname(path);
    show_notice(state, std::string("Saved \u201c") + name + "\u201d in " + folder,
                GTK_MESSAGE_INFO);
    g_free(folder);
    g_free(name);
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
  std::string app_name_;
  std::string page_script_;
  BackendHandlers handlers_;
  std::vector<std::unique_ptr<WindowState>> windows_;
  int open_primary_windows_ = 0;
  unsigned opened_windows_ = 0;  // windows that pages opened so far, for their labels
  std::set<std::string> pending_downloads_;
  GdkPixbuf* icon_ = nullptr;  // the main window's icon, for the windows its pages open
  // The print dialog's choices last printed with, and the paper of the last page without its own.
  GtkPrintSettings* print_settings_ = nullptr;
  GtkPageSetup* page_setup_ = nullptr;
  std::optional<int> exit_code_;
};

}  // namespace

std::unique_ptr<Backend> make_webkitgtk_backend() {
  return std::make_unique<WebKitGtkBackend>();
}

}  // namespace shell
