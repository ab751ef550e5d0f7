#include "overlay.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "files.h"
#include "overlay_texture.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/log.h"
#include "tarnwick/text/utf8.h"

// Last: Xlib's macros (None, Bool, Status) clash with much else.
#include <SDL_syswm.h>
#include <cairo-xlib.h>

namespace tarnwick::viewer::menus::overlay {

namespace fs = std::filesystem;

// ---- The page's messages ------------------------------------------------------

void queue_page_message(UiInbox& inbox, std::string_view message) { inbox.push(std::string(message)); }

// ---- The "ui" protocol -----------------------------------------------------------

namespace {

constexpr std::string_view NOT_FOUND = "not found";
constexpr std::string_view OCTET_STREAM = "application/octet-stream";

struct MimeRow {
  std::string_view extension;
  std::string_view type;
};
constexpr MimeRow MIME_TYPES[] = {
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"wav", "audio/wav"},
};

UiResponse not_found() {
  UiResponse response;
  response.status = 404;
  response.body.assign(NOT_FOUND.begin(), NOT_FOUND.end());
  return response;
}

}  // namespace

std::string_view request_path(std::string_view uri) {
  std::string_view rest = uri;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    // The authority runs to the path, the query or the fragment.
    rest.remove_prefix(std::min(rest.find_first_of("/?#"), rest.size()));
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string_view("/") : rest;
}

std::optional<fs::path> resolve_page_path(const fs::path& folder, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return folder / "index.html";
  fs::path file = folder;
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (component.empty() || component.front() == '.' || component.find_first_of(":\\") != std::string_view::npos) {
      return std::nullopt;
    }
    file /= fs::path(std::string(component));
    if (slash == std::string_view::npos) return file;
    path.remove_prefix(slash + 1);
  }
}

std::string_view mime_type(const fs::path& file) {
  const std::string name = file.filename().string();
  const std::size_t dot = name.rfind('.');
  if (name == ".." || dot == std::string::npos || dot == 0) return OCTET_STREAM;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!text::valid_utf8(extension)) return OCTET_STREAM;
  for (const MimeRow& row : MIME_TYPES) {
    if (row.extension == extension) return row.type;
  }
  return OCTET_STREAM;
}

void serve_ui_file(const fs::path& folder, std::string_view uri, const std::function<void(UiResponse)>& respond) {
  const std::optional<fs::path> file = resolve_page_path(folder, request_path(uri));
  if (!file) {
    respond(not_found());
    return;
  }
  auto bytes = common::files::read_bytes(*file, common::files::GAMEPLAY_LIMIT);
  if (!bytes) {
    respond(not_found());
    return;
  }
  UiResponse response;
  response.status = 200;
  response.headers = {{"Content-Type", std::string(mime_type(*file))}, {"Cache-Control", "no-store"}};
  response.body = std::move(*bytes);
  respond(std::move(response));
}

bool allowed_navigation(std::string_view uri) {
  constexpr std::string_view HOME = "ui://localhost";
  if (!uri.starts_with(HOME)) return false;
  const std::string_view rest = uri.substr(HOME.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// ---- Scripts run in the page ---------------------------------------------------

std::string receive_script(std::string_view json) { return fmt::format("window.ui&&window.ui.receive({})", json); }

std::string pointer_script(std::string_view kind, double x, double y, double scale_factor) {
  const double scale = scale_factor > 0.0 ? scale_factor : 1.0;
  return fmt::format("window.ui&&window.ui.pointer&&window.ui.pointer('{}',{:.1f},{:.1f})", kind, x / scale, y / scale);
}

// ---- Where the web view lies ---------------------------------------------------

Bounds web_view_bounds(std::uint32_t client_width, std::uint32_t client_height) {
  return Bounds{0, 0, std::max<std::uint32_t>(client_width, 1), std::max<std::uint32_t>(client_height, 1)};
}

Bounds web_view_bounds(const devices::Window& window) {
  const auto [width, height] = window.inner_size();
  return web_view_bounds(width, height);
}

// ---- The web view's data folder --------------------------------------------------

std::optional<fs::path> data_base() {
  const auto absolute_variable = [](const char* name) -> std::optional<fs::path> {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(value);
  };
  if (auto runtime = absolute_variable("XDG_RUNTIME_DIR")) return *runtime / DATA_FOLDER_NAME;
  if (auto cache = absolute_variable("XDG_CACHE_HOME")) return *cache / DATA_FOLDER_NAME;
  if (auto home = absolute_variable("HOME")) return *home / ".cache" / DATA_FOLDER_NAME;
  return std::nullopt;
}

Expected<void, std::string> prepare_data_base(const fs::path& base, uid_t owner) {
  const std::string shown = excerpt(base.string());
  const auto failed = [&] { return unexpected(fmt::format("{}: {}", shown, std::strerror(errno))); };
  struct stat info {};
  if (lstat(base.c_str(), &info) != 0) {
    if (errno != ENOENT) return failed();
    std::error_code ignored;
    fs::create_directories(base.parent_path(), ignored);
    if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return failed();
    if (lstat(base.c_str(), &info) != 0) return failed();
  }
  if (S_ISLNK(info.st_mode)) return unexpected(fmt::format("{} is a link", shown));
  if (!S_ISDIR(info.st_mode)) return unexpected(fmt::format("{} is not a folder", shown));
  if (info.st_uid != owner) return unexpected(fmt::format("{} belongs to another user", shown));
  if ((info.st_mode & 0777) != 0700 && chmod(base.c_str(), 0700) != 0) return failed();
  return {};
}

bool process_running(pid_t pid) {
  if (pid <= 0) return false;
  return kill(pid, 0) == 0 || errno == EPERM;
}

void clean_data_folders(const fs::path& base) {
  std::error_code error;
  fs::directory_iterator entries(base, error);
  if (error) return;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed == std::errc() && end == name.data() + name.size() && process_running(pid)) continue;
    std::error_code ignored;
    // Neither removes through a link: a link goes itself, and the walk
    // below a folder does not follow the links it meets.
    if (entry.is_symlink(ignored)) {
      fs::remove(entry.path(), ignored);
    } else {
      fs::remove_all(entry.path(), ignored);
    }
  }
}

// ---- The web view -----------------------------------------------------------------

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

void log_evaluated(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) {
    // A script that ran but whose value can't come back did not fail: the
    // value is never used.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) &&
        !g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT)) {
      log::warn(TARGET, "menus: {}", error->message);
    }
    g_error_free(error);
  }
}

void answer_ui_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& folder = *static_cast<const fs::path*>(data);
  serve_ui_file(folder, webkit_uri_scheme_request_get_uri(request), [&](UiResponse response) {
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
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
  });
}

void delete_path(gpointer data) { delete static_cast<fs::path*>(data); }

void take_page_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  if (text != nullptr) {
    queue_page_message(**static_cast<std::shared_ptr<UiInbox>*>(data), text);
    g_free(text);
  }
}

void delete_inbox_handle(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<UiInbox>*>(data); }

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && allowed_navigation(uri)) return FALSE;
  }
  // Anything leaving the page's host, and every new window.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  log::warn(TARGET, "menus: the page's process ended ({})",
            reason == WEBKIT_WEB_PROCESS_CRASHED ? "it crashed" : "it ran out of memory or was ended");
}

// GTK and WebKit start once a process, on the main thread.
Expected<void, std::string> start_gtk() {
  static const bool started = [] {
    gdk_set_allowed_backends("x11");
    // The program reads and writes numbers in the C locale.
    gtk_disable_setlocale();
    return gtk_init_check(nullptr, nullptr) == TRUE;
  }();
  if (!started) return unexpected(std::string("GTK could not open the X display"));
  return {};
}

class WebOverlay final : public Overlay {
 public:
  WebOverlay(std::shared_ptr<devices::Window> window, const fs::path& folder, const std::optional<fs::path>& data)
      : game_window_(std::move(window)), inbox_(std::make_shared<UiInbox>()) {
    WebKitWebsiteDataManager* manager =
        data ? webkit_website_data_manager_new("base-data-directory", data->c_str(), "base-cache-directory",
                                               (*data / "cache").c_str(), nullptr)
             : webkit_website_data_manager_new_ephemeral();
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context_, "ui", answer_ui_request, new fs::path(folder), delete_path);

    content_ = webkit_user_content_manager_new();
    g_signal_connect_data(content_, "script-message-received::ipc", G_CALLBACK(take_page_message),
                          new std::shared_ptr<UiInbox>(inbox_), delete_inbox_handle, GConnectFlags(0));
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
    g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(process_ended), nullptr);

    window_ = gtk_offscreen_window_new();
    // Where the page draws nothing it stays clear, and the game shows.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, visual);
    }
    gtk_widget_set_app_paintable(window_, TRUE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "damage-event", G_CALLBACK(&WebOverlay::damaged), this);
    damage_ = cairo_region_create();
    asked_ = cairo_region_create();
    upload_ = cairo_region_create();
    cancellable_ = g_cancellable_new();
    set_bounds(*game_window_);
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, std::string(START_PAGE).c_str());
  }

  ~WebOverlay() override {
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
  }

  WebOverlay(const WebOverlay&) = delete;
  WebOverlay& operator=(const WebOverlay&) = delete;

  void eval(std::string_view script) override {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, log_evaluated, nullptr);
  }

  void stream(std::string_view json) override { eval(receive_script(json)); }

  void pointer(std::string_view kind, double x, double y, double scale_factor) override {
    eval(pointer_script(kind, x, y, scale_factor));
  }

  void set_bounds(const devices::Window& window) override {
    const Bounds bounds = web_view_bounds(window);
    // CSS pixels are the window's logical pixels.
    const double scale = window.scale_factor();
    if (scale > 0.0 && scale != webkit_web_view_get_zoom_level(view_)) webkit_web_view_set_zoom_level(view_, scale);
    if (bounds == bounds_) return;
    bounds_ = bounds;
    const int width = static_cast<int>(std::min<std::uint32_t>(bounds.width, 16384));
    const int height = static_cast<int>(std::min<std::uint32_t>(bounds.height, 16384));
    gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
    if (staging_ != nullptr) cairo_surface_destroy(staging_);
    staging_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_region_destroy(upload_);
    const cairo_rectangle_int_t whole{0, 0, width, height};
    upload_ = cairo_region_create_rectangle(&whole);
    cairo_region_union_rectangle(damage_, &whole);
  }

  std::vector<std::string> take_messages() override { return inbox_->take(); }

  void pump() override {
    pump_context();
    ask_for_snapshot();
  }

  void encode(const render::gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
              const webgpu::TextureView& output, WGPUTextureFormat format, std::uint32_t width,
              std::uint32_t height) override {
    const PagePixels pixels = staged();
    std::vector<PixelRect> rects;
    const int count = cairo_region_num_rectangles(upload_);
    rects.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(upload_, i, &r);
      rects.push_back(PixelRect{static_cast<std::uint32_t>(r.x), static_cast<std::uint32_t>(r.y),
                                static_cast<std::uint32_t>(r.width), static_cast<std::uint32_t>(r.height)});
    }
    texture_.upload(context, pixels, rects);
    cairo_region_destroy(upload_);
    upload_ = cairo_region_create();
    texture_.encode(context, encoder, output, format, width, height);
  }

  void present_alone() override {
    if (staging_ == nullptr) return;
    Display* display = nullptr;
    cairo_surface_t* target = window_surface(&display);
    if (target == nullptr) return;
    presented_ = true;
    cairo_t* cr = cairo_create(target);
    cairo_set_source_rgb(cr, 0.0, 0.0, 0.0);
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
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    if (SDL_GetWindowWMInfo(game_window_->sdl(), &wm) != SDL_TRUE || wm.subsystem != SDL_SYSWM_X11) return nullptr;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(wm.info.x11.display, wm.info.x11.window, &attributes) == 0) return nullptr;
    *display = wm.info.x11.display;
    return cairo_xlib_surface_create(*display, wm.info.x11.window, attributes.visual, attributes.width,
                                     attributes.height);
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
    cairo_region_union_rectangle(static_cast<WebOverlay*>(self)->damage_, &event->area);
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
                                 cancellable_, &WebOverlay::snapshot_taken, this);
  }

  static void snapshot_taken(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    cairo_surface_t* snapshot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (error != nullptr) {
      const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      if (!cancelled) log::debug(TARGET, "menus: no snapshot of the page: {}", error->message);
      g_error_free(error);
      // A cancelled snapshot means the overlay is gone.
      if (cancelled) return;
    }
    auto& self = *static_cast<WebOverlay*>(data);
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
  }

  PagePixels staged() const {
    if (staging_ == nullptr) return {};
    return PagePixels{cairo_image_surface_get_data(staging_),
                      static_cast<std::uint32_t>(cairo_image_surface_get_stride(staging_)),
                      static_cast<std::uint32_t>(cairo_image_surface_get_width(staging_)),
                      static_cast<std::uint32_t>(cairo_image_surface_get_height(staging_))};
  }

  std::shared_ptr<devices::Window> game_window_;
  std::shared_ptr<UiInbox> inbox_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  Bounds bounds_{0, 0, 0, 0};
  cairo_region_t* damage_ = nullptr;  // repainted, no snapshot asked for yet
  cairo_region_t* asked_ = nullptr;   // repainted, the pending snapshot's
  cairo_region_t* upload_ = nullptr;  // in the staging picture, not yet on the GPU
  bool snapshot_pending_ = false;
  bool presented_ = false;  // painted straight into the window at least once
  GCancellable* cancellable_ = nullptr;
  cairo_surface_t* staging_ = nullptr;
  OverlayTexture texture_;
};

// The data folder of this run, cleaning what earlier runs left; none when
// the base can't be trusted (the page then keeps its data in memory).
std::optional<fs::path> run_data_folder() {
  const std::optional<fs::path> base = data_base();
  if (!base) {
    log::warn(TARGET, "menus: no folder for the page's data is known; the page keeps its data in memory");
    return std::nullopt;
  }
  if (auto prepared = prepare_data_base(*base, geteuid()); !prepared) {
    log::warn(TARGET, "menus: {}; the page keeps its data in memory", prepared.error());
    return std::nullopt;
  }
  clean_data_folders(*base);
  return *base / std::to_string(getpid());
}

}  // namespace

std::unique_ptr<Overlay> make_overlay(const std::shared_ptr<devices::Window>& window, const fs::path& folder) {
  const fs::path index = folder / "index.html";
  std::error_code error;
  (void)fs::status(index, error);
  if (error || !fs::exists(index, error)) {
    log::warn(TARGET, "no menus: there is no {}", excerpt(index.string()));
    return nullptr;
  }
  const std::optional<fs::path> data = run_data_folder();
  if (auto started = start_gtk(); !started) {
    log::warn(TARGET, "no menus: {}", started.error());
    return nullptr;
  }
  auto overlay = std::make_unique<WebOverlay>(window, folder, data);
  // The view has no window on screen: every mouse event goes to the game's.
  log::info(TARGET, "menus: the mouse is the game's window's");
  return overlay;
}

}  // namespace tarnwick::viewer::menus::overlay
