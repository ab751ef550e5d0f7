#include "page_view.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <type_traits>

// Last: Xlib's macros (None, Bool, Status) clash with much else.
#include <cairo-xlib.h>

namespace tarnwick::viewer::webview {

namespace {

// Runs before every page: the frozen `window.ipc` whose postMessage hands
// the text to the program.
constexpr const char* IPC_SCRIPT =
    "(function(){"
    "var handler=window.webkit.messageHandlers.ipc;"
    "var ipc=Object.freeze({postMessage:function(message){handler.postMessage(String(message));}});"
    "Object.defineProperty(window,'ipc',{value:ipc,writable:false,configurable:false,enumerable:false});"
    "})();";

// Most iterations of the GTK main context in one pump: enough for a page
// load's bursts, bounded so a busy page can't hold the frame.
constexpr int PUMP_ITERATIONS = 256;

// The host as the web view's callbacks reach it. WebKit may hold the
// context or the content manager past the view, so their callbacks hold
// this link, which the view cuts when it goes.
struct HostLink {
  Host* host = nullptr;
};
using Link = std::shared_ptr<HostLink>;

Host* host_of(gpointer data) { return (*static_cast<Link*>(data))->host; }

void delete_link(gpointer data) { delete static_cast<Link*>(data); }
void delete_link_closure(gpointer data, GClosure*) { delete_link(data); }

void log_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  Host* host = host_of(data);
  delete_link(data);
  if (error != nullptr) {
    // A script that ran but whose value can't come back did not fail: the
    // value is never used.
    if (host != nullptr && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) &&
        !g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT)) {
      host->log(Level::Warn, std::string("menus: ") + error->message);
    }
    g_error_free(error);
  }
}

void answer_ui_request(WebKitURISchemeRequest* request, gpointer data) {
  Host* host = host_of(data);
  Response response;
  if (host != nullptr) {
    response = host->serve(webkit_uri_scheme_request_get_uri(request));
  } else {
    response.status = 404;
  }
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(answer, response.status, nullptr);
  if (!response.headers.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
      if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(answer, value.c_str());
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    // The response takes the headers.
    webkit_uri_scheme_response_set_http_headers(answer, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void take_page_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  Host* host = host_of(data);
  if (host == nullptr) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  if (text != nullptr) {
    host->posted(text);
    g_free(text);
  }
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    Host* host = host_of(data);
    if (uri != nullptr && host != nullptr && host->allowed(uri)) return FALSE;
  }
  // Anything leaving the page's host, and every new window.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (Host* host = host_of(data)) {
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "it crashed" : "it ran out of memory or was ended";
    host->log(Level::Warn, std::string("menus: the page's process ended (") + why + ")");
  }
}

// GTK and WebKit start once a process, on the main thread.
bool start_gtk() {
  static const bool started = [] {
    gdk_set_allowed_backends("x11");
    // The program reads and writes numbers in the C locale.
    gtk_disable_setlocale();
    // GTK puts in place its own handler of a lost display, which ends the
    // process without a word in the program's log: the program's own, in
    // place before, stays.
    const XIOErrorHandler before = XSetIOErrorHandler(nullptr);
    XSetIOErrorHandler(before);
    const bool opened = gtk_init_check(nullptr, nullptr) == TRUE;
    XSetIOErrorHandler(before);
    return opened;
  }();
  return started;
}

class WebPageView final : public PageView {
 public:
  WebPageView(Host& host, const Options& options) : link_(std::make_shared<HostLink>(HostLink{&host})) {
    WebKitWebsiteDataManager* manager =
        options.data_folder.empty()
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new("base-data-directory", options.data_folder.c_str(),
                                              "base-cache-directory", (options.data_folder + "/cache").c_str(),
                                              nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context_, "ui", answer_ui_request, new Link(link_), delete_link);

    content_ = webkit_user_content_manager_new();
    g_signal_connect_data(content_, "script-message-received::ipc", G_CALLBACK(take_page_message), new Link(link_),
                          delete_link_closure, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler(content_, "ipc");
    WebKitUserScript* script = webkit_user_script_new(IPC_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    const GdkRGBA clear{0.0, 0.0, 0.0, 0.0};
    webkit_web_view_set_background_color(view_, &clear);
    g_signal_connect_data(view_, "decide-policy", G_CALLBACK(decide_policy), new Link(link_), delete_link_closure,
                          GConnectFlags(0));
    g_signal_connect_data(view_, "web-process-terminated", G_CALLBACK(process_ended), new Link(link_),
                          delete_link_closure, GConnectFlags(0));

    window_ = gtk_offscreen_window_new();
    // Where the page draws nothing it stays clear, and the game shows.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, visual);
    }
    gtk_widget_set_app_paintable(window_, TRUE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "damage-event", G_CALLBACK(&WebPageView::damaged), this);
    damage_ = cairo_region_create();
    asked_ = cairo_region_create();
    upload_ = cairo_region_create();
    cancellable_ = g_cancellable_new();
    set_bounds(options.width, options.height, options.scale);
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, options.start_page.c_str());
  }

  ~WebPageView() override {
    g_cancellable_cancel(cancellable_);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    g_object_unref(content_);
    g_object_unref(context_);
    if (staging_ != nullptr) cairo_surface_destroy(staging_);
    // What the web view still had to do ends with it; a pending snapshot
    // comes back cancelled.
    pump_context();
    g_object_unref(cancellable_);
    cairo_region_destroy(damage_);
    cairo_region_destroy(asked_);
    cairo_region_destroy(upload_);
    release_window_uploads();
    // Whatever WebKit still holds calls no one.
    link_->host = nullptr;
  }

  WebPageView(const WebPageView&) = delete;
  WebPageView& operator=(const WebPageView&) = delete;

  void eval(std::string_view script) override {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, log_evaluated, new Link(link_));
  }

  void set_bounds(std::uint32_t width_pixels, std::uint32_t height_pixels, double scale) override {
    // CSS pixels are the window's logical pixels.
    if (scale > 0.0 && scale != webkit_web_view_get_zoom_level(view_)) webkit_web_view_set_zoom_level(view_, scale);
    if (width_pixels == width_ && height_pixels == height_) return;
    width_ = width_pixels;
    height_ = height_pixels;
    const int width = static_cast<int>(std::min<std::uint32_t>(width_pixels, 16384));
    const int height = static_cast<int>(std::min<std::uint32_t>(height_pixels, 16384));
    gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
    if (staging_ != nullptr) cairo_surface_destroy(staging_);
    staging_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_region_destroy(upload_);
    const cairo_rectangle_int_t whole{0, 0, width, height};
    upload_ = cairo_region_create_rectangle(&whole);
    cairo_region_union_rectangle(damage_, &whole);
  }

  void pump() override {
    pump_context();
    ask_for_snapshot();
  }

  Pixels repainted(std::vector<Rect>& rects) override {
    const int count = cairo_region_num_rectangles(upload_);
    rects.reserve(rects.size() + static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(upload_, i, &r);
      rects.push_back(Rect{static_cast<std::uint32_t>(r.x), static_cast<std::uint32_t>(r.y),
                           static_cast<std::uint32_t>(r.width), static_cast<std::uint32_t>(r.height)});
    }
    cairo_region_destroy(upload_);
    upload_ = cairo_region_create();
    if (staging_ == nullptr) return {};
    return Pixels{cairo_image_surface_get_data(staging_),
                  static_cast<std::uint32_t>(cairo_image_surface_get_stride(staging_)),
                  static_cast<std::uint32_t>(cairo_image_surface_get_width(staging_)),
                  static_cast<std::uint32_t>(cairo_image_surface_get_height(staging_))};
  }

  void present_alone(std::uint8_t red, std::uint8_t green, std::uint8_t blue) override {
    // Before the first snapshot the picture is empty, and would only hide
    // the window's backdrop.
    if (staging_ == nullptr || !pictured_) return;
    Display* display = nullptr;
    cairo_surface_t* target = window_surface(&display);
    if (target == nullptr) return;
    presented_ = true;
    cairo_t* cr = cairo_create(target);
    cairo_set_source_rgb(cr, red / 255.0, green / 255.0, blue / 255.0);
    cairo_paint(cr);
    cairo_set_source_surface(cr, staging_, 0.0, 0.0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    cairo_surface_destroy(target);
    XFlush(display);
  }

 private:
  // The game window as a cairo surface on its X display, which `display` is
  // set to; null where the window is no X11 one.
  cairo_surface_t* window_surface(Display** display) const {
    void* x_display = nullptr;
    unsigned long x_window = 0;
    if (link_->host == nullptr || !link_->host->x11_window(x_display, x_window)) return nullptr;
    *display = static_cast<Display*>(x_display);
    XWindowAttributes attributes;
    if (XGetWindowAttributes(*display, x_window, &attributes) == 0) return nullptr;
    return cairo_xlib_surface_create(*display, x_window, attributes.visual, attributes.width, attributes.height);
  }

  // Cairo sends what is painted into the window through blocks of shared
  // memory, each queued once sent until a later block is asked for after
  // the X server is done with it; what is still queued when the display
  // closes is never freed. So once the server has caught up, one more block
  // is asked for and dropped unused, which frees the queue.
  void release_window_uploads() const {
    if (!presented_) return;
    Display* display = nullptr;
    cairo_surface_t* target = window_surface(&display);
    if (target == nullptr) return;
    XSync(display, False);
    cairo_surface_destroy(cairo_surface_create_similar_image(target, CAIRO_FORMAT_ARGB32,
                                                             cairo_xlib_surface_get_width(target),
                                                             cairo_xlib_surface_get_height(target)));
    cairo_surface_destroy(target);
  }

  static gboolean damaged(GtkWidget*, GdkEventExpose* event, gpointer self) {
    cairo_region_union_rectangle(static_cast<WebPageView*>(self)->damage_, &event->area);
    return FALSE;
  }

  static void pump_context() {
    for (int i = 0; i < PUMP_ITERATIONS && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }

  // What the page repainted is taken from a snapshot of the page on a clear
  // background, not from the offscreen window: without compositing, this
  // WebKit blends each repaint over the old picture, so what the page stops
  // drawing would stay in the window. One snapshot is asked for at a time;
  // what is repainted meanwhile waits for the next.
  void ask_for_snapshot() {
    if (snapshot_pending_ || cairo_region_is_empty(damage_)) return;
    cairo_region_union(asked_, damage_);
    cairo_region_destroy(damage_);
    damage_ = cairo_region_create();
    snapshot_pending_ = true;
    webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
                                 cancellable_, &WebPageView::snapshot_taken, this);
  }

  static void snapshot_taken(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    cairo_surface_t* snapshot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (error != nullptr) {
      const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      // A cancelled snapshot means the view is gone.
      if (cancelled) {
        g_error_free(error);
        return;
      }
      if (Host* host = static_cast<WebPageView*>(data)->link_->host) {
        host->log(Level::Debug, std::string("menus: no snapshot of the page: ") + error->message);
      }
      g_error_free(error);
    }
    auto& self = *static_cast<WebPageView*>(data);
    self.snapshot_pending_ = false;
    if (snapshot == nullptr) {
      // Asked for again with the next repaint.
      cairo_region_union(self.damage_, self.asked_);
    } else {
      self.copy_from(snapshot);
      cairo_surface_destroy(snapshot);
    }
    cairo_region_destroy(self.asked_);
    self.asked_ = cairo_region_create();
  }

  void copy_from(cairo_surface_t* snapshot) {
    if (staging_ == nullptr) return;
    cairo_t* cr = cairo_create(staging_);
    gdk_cairo_region(cr, asked_);
    cairo_clip(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, snapshot, 0.0, 0.0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(staging_);
    cairo_region_union(upload_, asked_);
    pictured_ = true;
  }

  Link link_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::uint32_t width_ = 0, height_ = 0;
  cairo_region_t* damage_ = nullptr;  // repainted, no snapshot asked for yet
  cairo_region_t* asked_ = nullptr;   // repainted, the pending snapshot's
  cairo_region_t* upload_ = nullptr;  // in the staging picture, not yet handed out
  bool snapshot_pending_ = false;
  bool presented_ = false;  // painted straight into the window at least once
  bool pictured_ = false;   // a snapshot reached the staging picture
  GCancellable* cancellable_ = nullptr;
  cairo_surface_t* staging_ = nullptr;
};

}  // namespace

}  // namespace tarnwick::viewer::webview

extern "C" __attribute__((visibility("default"))) tarnwick::viewer::webview::PageView* tarnwick_webview_open(
    tarnwick::viewer::webview::Host& host, const tarnwick::viewer::webview::Options& options, std::string& error) {
  using namespace tarnwick::viewer::webview;
  if (!start_gtk()) {
    error = "GTK could not open the X display";
    return nullptr;
  }
  return new WebPageView(host, options);
}

// The program's entry and this one's must agree.
static_assert(std::is_same_v<decltype(&tarnwick_webview_open), tarnwick::viewer::webview::OpenPageView>);
