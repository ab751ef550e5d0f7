/*
 * Puts the web page of the menus over the game's picture. An overlay is made by checking for the
 * page's index file, loading the web view module, choosing a data folder and opening the page with
 * a host that answers its calls. The page's messages wait in the host's inbox until they are
 * taken, and its file requests are answered from one folder; towards the page everything goes as
 * script text. In each encode the repainted parts of the page are uploaded to a texture, which is
 * then drawn. Without index, module or page there is no overlay, only a logged warning.
 */
#include "overlay.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "files.h"
#include "overlay_texture.h"
#include "signal_stack.h"
#include "page_view.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/log.h"
#include "tarnwick/text/utf8.h"

// Last: Xlib's macros (None, Bool, Status) clash with much else.
#include <SDL_syswm.h>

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
// Extensions are matched byte for byte, so "PNG" in capitals finds no row and is served as an
// octet stream.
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
  // When neither mark occurs the search gives npos, and substr then keeps the whole rest.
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
    // The leading dot covers "." and ".." as well as hidden names, so no component steps up out of
    // the folder. Colons and backslashes are refused because some systems read them as drives or
    // separators.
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
  // A dot in first place begins a hidden name, not an extension. The name ".." needs its own test,
  // since its last dot is not the first character.
  if (name == ".." || dot == std::string::npos || dot == 0) return OCTET_STREAM;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!text::valid_utf8(extension)) return OCTET_STREAM;
  for (const MimeRow& row : MIME_TYPES) {
    if (row.extension == extension) return row.type;
  }
  return OCTET_STREAM;
}

// Calls respond exactly once, and before returning, on every path. A refused path and a failed
// read get the same 404, so the page can't tell them apart.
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
  // With no-store the web view keeps no copy, so a changed page file shows at the next load.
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

// The guards make the script do nothing while the page has not yet defined its stream function.
// The text is pasted in as source, so it must be a complete JSON value.
std::string status_script(std::string_view json) {
  return fmt::format("window.ui&&window.ui.stream&&window.ui.stream({})", json);
}

// Divides window pixels by the scale to get the page's units: at scale 2 the point 101, 50 is sent
// as 50.5, 25.0. A scale of zero or less counts as 1. The kind goes between single quotes
// unescaped, so it must contain no quote.
std::string pointer_script(std::string_view kind, double x, double y, double scale_factor) {
  const double scale = scale_factor > 0.0 ? scale_factor : 1.0;
  return fmt::format("window.ui&&window.ui.pointer&&window.ui.pointer('{}',{:.1f},{:.1f})", kind, x / scale, y / scale);
}

// ---- The pointer the page is told of ---------------------------------------------

bool PointerRelay::moved_to(glm::dvec2 at) {
  // The first position after the flag was set is only noted, not reported as a move; the exchange
  // clears the flag, so the next call compares again. The comparison itself leaves told_
  // unchanged.
  if (std::exchange(given_back_, false)) {
    told_ = at;
    return false;
  }
  return told_ != at;
}

// ---- Where the web view lies ---------------------------------------------------

Bounds web_view_bounds(std::uint32_t client_width, std::uint32_t client_height) {
  // Neither side may be zero: a client area of 0 by 720 gives a view of 1 by 720.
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
    // Unset, empty and relative values all count as absent, so the next variable is tried.
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(value);
  };
  if (auto runtime = absolute_variable("XDG_RUNTIME_DIR")) return *runtime / DATA_FOLDER_NAME;
  if (auto cache = absolute_variable("XDG_CACHE_HOME")) return *cache / DATA_FOLDER_NAME;
  if (auto home = absolute_variable("HOME")) return *home / ".cache" / DATA_FOLDER_NAME;
  return std::nullopt;
}

// Makes the base folder if it is missing, then checks that it is a real folder of this owner with
// mode 0700. lstat looks at the entry itself, where stat would follow a link and hide it from the
// link check.
Expected<void, std::string> prepare_data_base(const fs::path& base, uid_t owner) {
  const std::string shown = excerpt(base.string());
  // Reads errno when called, so it must come directly after the call that failed, before anything
  // else can change the value.
  const auto failed = [&] { return unexpected(fmt::format("{}: {}", shown, std::strerror(errno))); };
  struct stat info {};
  if (lstat(base.c_str(), &info) != 0) {
    if (errno != ENOENT) return failed();
    // An error in making the parents needs no report here: the mkdir below then fails and gives
    // the reason.
    std::error_code ignored;
    fs::create_directories(base.parent_path(), ignored);
    // Another run may create the folder between the two calls, so EEXIST is no failure. The second
    // lstat makes the checks below apply to whatever now stands there.
    if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return failed();
    if (lstat(base.c_str(), &info) != 0) return failed();
  }
  if (S_ISLNK(info.st_mode)) return unexpected(fmt::format("{} is a link", shown));
  if (!S_ISDIR(info.st_mode)) return unexpected(fmt::format("{} is not a folder", shown));
  if (info.st_uid != owner) return unexpected(fmt::format("{} belongs to another user", shown));
  // Narrows an older folder, say from 0755, and also restores owner bits that the umask took from
  // the mode given to mkdir.
  if ((info.st_mode & 0777) != 0700 && chmod(base.c_str(), 0700) != 0) return failed();
  return {};
}

bool process_running(pid_t pid) {
  // kill reads zero and negative numbers as process groups, so they must not reach it.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only asks whether the process exists. EPERM means that it does,
  // but belongs to someone else.
  return kill(pid, 0) == 0 || errno == EPERM;
}

// Deletes each entry of the base unless its name is the number of a running process, so the base
// must hold nothing but the runs' own folders.
void clean_data_folders(const fs::path& base) {
  std::error_code error;
  fs::directory_iterator entries(base, error);
  if (error) return;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Parsing stops at the first character that is no digit, so the end is compared too: "4242"
    // stays while process 4242 runs, but "4242x" goes. A number too large for pid_t fails to parse
    // and goes as well.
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

// The web view module, loaded at the first overlay and kept for the
// process: GTK cannot be unloaded.
using Opener = Expected<webview::OpenPageView, std::string>;

Opener load_web_view() {
  // The static is set up once, and a second thread arriving meanwhile waits for it. A failure is
  // kept like a success, so loading is not tried again in this process.
  static const Opener loaded = []() -> Opener {
    // Beside the program; the build's own copy for the test programs, which
    // lie elsewhere in the build.
    std::vector<fs::path> places;
    std::error_code error;
    if (const fs::path program = fs::read_symlink("/proc/self/exe", error); !error) {
      places.push_back(program.parent_path() / webview::MODULE_FILE);
    }
    places.emplace_back(TARNWICK_WEBVIEW_MODULE);
    std::string why;
    for (const fs::path& place : places) {
      if (!fs::exists(place, error)) continue;
      // RTLD_NOW resolves the module's functions at once, so a missing one is an error here and
      // not at a later call. RTLD_LOCAL keeps its symbols out of the lookups of libraries loaded
      // later.
      void* module = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (module == nullptr) {
        const char* reason = dlerror();
        why = reason != nullptr ? reason : excerpt(place.string());
        continue;
      }
      if (void* open = dlsym(module, webview::OPEN_SYMBOL)) return reinterpret_cast<webview::OpenPageView>(open);
      why = fmt::format("{} has no {}", excerpt(place.string()), webview::OPEN_SYMBOL);
    }
    // Places without a file are skipped without a word, so an empty reason means that no place had
    // the module. Otherwise the last failure is the one told.
    if (why.empty()) why = fmt::format("there is no {} beside the program", webview::MODULE_FILE);
    return unexpected(fmt::format("the web view could not be loaded: {}", why));
  }();
  return loaded;
}

// What the page's side asks of the program.
class PageHost final : public webview::Host {
 public:
  PageHost(std::shared_ptr<devices::Window> window, fs::path folder)
      : window_(std::move(window)), folder_(std::move(folder)) {}

  void log(webview::Level level, std::string_view message) override {
    switch (level) {
      case webview::Level::Debug:
        log::debug(TARGET, "{}", message);
        break;
      case webview::Level::Warn:
        log::warn(TARGET, "{}", message);
        break;
    }
  }

  void posted(std::string_view message) override { queue_page_message(inbox_, message); }

  webview::Response serve(std::string_view uri) override {
    webview::Response answer;
    // Filling a local by reference works only because serve_ui_file answers before it returns.
    serve_ui_file(folder_, uri, [&](UiResponse response) {
      answer.status = response.status;
      answer.headers = std::move(response.headers);
      answer.body = std::move(response.body);
    });
    return answer;
  }

  bool allowed(std::string_view uri) override { return allowed_navigation(uri); }

  bool x11_window(void*& display, unsigned long& window) override {
    SDL_SysWMinfo wm;
    // SDL reads this version to learn which layout of the struct the caller was built with, so it
    // must be filled in before the query.
    SDL_VERSION(&wm.version);
    // Under another window system, such as Wayland, the answer is false and both outputs stay
    // untouched.
    if (SDL_GetWindowWMInfo(window_->sdl(), &wm) != SDL_TRUE || wm.subsystem != SDL_SYSWM_X11) return false;
    display = wm.info.x11.display;
    window = wm.info.x11.window;
    return true;
  }

  UiInbox& inbox() { return inbox_; }

 private:
  std::shared_ptr<devices::Window> window_;
  fs::path folder_;
  UiInbox inbox_;
};

class WebOverlay final : public Overlay {
 public:
  WebOverlay(std::unique_ptr<PageHost> host, std::unique_ptr<webview::PageView> page)
      : host_(std::move(host)), page_(std::move(page)) {}

  void eval(std::string_view script) override { page_->eval(script); }

  void stream(std::string_view json) override { eval(receive_script(json)); }

  void pointer(std::string_view kind, double x, double y, double scale_factor) override {
    eval(pointer_script(kind, x, y, scale_factor));
  }

  void lay_out(const Bounds& bounds, double scale_factor) override {
    // Only the size is passed on, as web_view_bounds puts the corner at 0, 0 in any case.
    page_->set_bounds(bounds.width, bounds.height, scale_factor);
  }

  std::vector<std::string> take_messages() override { return host_->inbox().take(); }

  void pump() override { page_->pump(); }

  void encode(const render::gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
              const webgpu::TextureView& output, WGPUTextureFormat format, std::uint32_t width,
              std::uint32_t height) override {
    std::vector<webview::Rect> changed;
    // The call also fills the list of changed rectangles, so it has to come before the conversion
    // below.
    const webview::Pixels pixels = page_->repainted(changed);
    std::vector<PixelRect> rects;
    rects.reserve(changed.size());
    for (const webview::Rect& r : changed) rects.push_back(PixelRect{r.x, r.y, r.width, r.height});
    texture_.upload(context, PagePixels{pixels.data, pixels.stride, pixels.width, pixels.height}, rects);
    texture_.encode(context, encoder, output, format, width, height);
  }

  void present_alone() override {
    page_->present_alone(devices::BACKDROP[0], devices::BACKDROP[1], devices::BACKDROP[2]);
  }

 private:
  // The page goes first: while it ends it may still call its host.
  std::unique_ptr<PageHost> host_;
  // Members are destroyed in reverse order of declaration, so this one must stay below host_.
  std::unique_ptr<webview::PageView> page_;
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
  // Cleaning deletes, so it runs only once the base has passed the checks above.
  clean_data_folders(*base);
  // The name is this process's number, which is how the cleaning of a later or parallel run tells
  // whether the folder is still in use.
  return *base / std::to_string(getpid());
}

}  // namespace

void Overlay::set_bounds(const devices::Window& window) { lay_out(web_view_bounds(window), window.scale_factor()); }

// The loaded module stays in load_web_view's static, so make_overlay finds it ready or waits for
// it. The future of std::async waits in its destructor, so a caller that drops it at once gains
// nothing.
std::future<void> load_web_view_early() {
  return std::async(std::launch::async, [] {
    const common::SignalStack signal_stack;
    (void)load_web_view();
  });
}

std::unique_ptr<Overlay> make_overlay(const std::shared_ptr<devices::Window>& window, const fs::path& folder) {
  const fs::path index = folder / "index.html";
  std::error_code error;
  (void)fs::status(index, error);
  // Tested before the module is loaded, so that a folder without a page does not bring GTK into
  // the process.
  if (error || !fs::exists(index, error)) {
    log::warn(TARGET, "no menus: there is no {}", excerpt(index.string()));
    return nullptr;
  }
  const Opener open = load_web_view();
  if (!open) {
    log::warn(TARGET, "no menus: {}", open.error());
    return nullptr;
  }
  const std::optional<fs::path> data = run_data_folder();
  auto host = std::make_unique<PageHost>(window, folder);
  webview::Options options;
  options.start_page = START_PAGE;
  if (data) options.data_folder = data->string();
  const Bounds bounds = web_view_bounds(*window);
  options.width = bounds.width;
  options.height = bounds.height;
  options.scale = window->scale_factor();
  std::string why;
  // The page keeps calling the host it is given here, so the host lives on the heap: moving its
  // pointer into the overlay leaves its address as it was.
  std::unique_ptr<webview::PageView> page((*open)(*host, options, why));
  if (page == nullptr) {
    log::warn(TARGET, "no menus: {}", why);
    return nullptr;
  }
  auto overlay = std::make_unique<WebOverlay>(std::move(host), std::move(page));
  // The view has no window on screen: every mouse event goes to the game's.
  log::info(TARGET, "menus: the mouse is the game's window's");
  return overlay;
}

}  // namespace tarnwick::viewer::menus::overlay
