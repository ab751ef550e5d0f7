#pragma once
// The web view over the game window that shows the menus and the heads-up
// display: what the App calls on it, the messages the page posts, and the
// program's own "ui" protocol that serves the page folder.
//
// The page is drawn by WebKitGTK in an offscreen window the size of the game
// window; whatever it repaints is copied into a texture that the frame draws
// over the scene as its last pass. The view never gets the real mouse or
// keyboard: the App relays the pointer and the page hit-tests it.

#include <sys/types.h>

#include <webgpu/webgpu.h>

#include <glm/vec2.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/base/expected.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/webgpu/handles.h"
#include "window.h"

namespace tarnwick::viewer::menus::overlay {

inline constexpr std::string_view TARGET = "tarnwick_viewer::overlay";

inline constexpr std::string_view START_PAGE = "ui://localhost/index.html";
// The folder of the web view's data folders, one per running copy.
inline constexpr std::string_view DATA_FOLDER_NAME = "quillmoor-pages";

// ---- The page's messages ------------------------------------------------------

// The messages the page has posted and the program has not taken yet, in
// arrival order. Main thread only: the web view's handler and the Overlay
// share it, and never use it at the same time.
class UiInbox {
 public:
  void push(std::string message) { messages_.push_back(std::move(message)); }
  // Everything queued, leaving the inbox empty.
  std::vector<std::string> take() { return std::exchange(messages_, {}); }
  bool empty() const { return messages_.empty(); }

 private:
  std::vector<std::string> messages_;
};

// Appends a posted message, unchanged, to the inbox.
void queue_page_message(UiInbox& inbox, std::string_view message);

// ---- The "ui" protocol -----------------------------------------------------------

// A response: its status, headers and body.
struct UiResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  friend bool operator==(const UiResponse&, const UiResponse&) = default;
};

// The path of a request's URI, without query or fragment and with its
// percent escapes as they are; "/" when the URI has none.
std::string_view request_path(std::string_view uri);

// The file a request path names inside the page folder: leading '/' dropped,
// nothing left meaning "index.html", every component non-empty, not
// beginning with '.', free of ':' and '\'. None for a refused path.
std::optional<std::filesystem::path> resolve_page_path(const std::filesystem::path& folder, std::string_view path);

// The content type for a file's extension, matched exactly (case-sensitive);
// "application/octet-stream" for anything not in the table.
std::string_view mime_type(const std::filesystem::path& file);

// Answers one "ui" request for the URI from the page folder: 200 with the
// file, its content type and "Cache-Control: no-store", or 404 "not found"
// without headers for a refused path or a file that can't be read. The
// responder is called before this returns.
void serve_ui_file(const std::filesystem::path& folder, std::string_view uri,
                   const std::function<void(UiResponse)>& respond);

// Whether a navigation to this URI stays on the page's own host.
bool allowed_navigation(std::string_view uri);

// ---- Scripts run in the page ---------------------------------------------------

// "window.ui&&window.ui.receive(JSON)".
std::string receive_script(std::string_view json);
// "window.ui&&window.ui.stream&&window.ui.stream(JSON)": the loading
// screen's status, or none ("null").
std::string status_script(std::string_view json);
// The pointer call: x and y divided by the scale factor (CSS pixels), each
// with one decimal.
std::string pointer_script(std::string_view kind, double x, double y, double scale_factor);

// ---- The pointer the page is told of ---------------------------------------------

// Which reports of the pointer are moves for the page, which lights the row
// under a move. A report of the pointer where the page already has it is
// none; nor is the first after the game gives the mouse back, which tells
// where the grab left the pointer (the window system reports it as the
// grab ends, though the player moved nothing). So a menu opened from the
// keyboard keeps its first row until the pointer moves.
class PointerRelay {
 public:
  // A report of the pointer at a point of the window: whether it moved.
  bool moved_to(glm::dvec2 at);
  // The page was told the pointer is here (a move, a press or a release).
  void told(glm::dvec2 at) { told_ = at; }
  // The game gave the mouse back.
  void given_back() { given_back_ = true; }

 private:
  std::optional<glm::dvec2> told_;
  bool given_back_ = false;
};

// ---- Where the web view lies ---------------------------------------------------

// The game window's whole client area, in physical pixels, each side at
// least 1.
struct Bounds {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 1, height = 1;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};
Bounds web_view_bounds(const devices::Window& window);
Bounds web_view_bounds(std::uint32_t client_width, std::uint32_t client_height);

// ---- The web view's data folder --------------------------------------------------

// Where the data folders of this user's copies go: "quillmoor-pages" in
// $XDG_RUNTIME_DIR, else in the user's cache folder ($XDG_CACHE_HOME, else
// ~/.cache); none when neither is known. Both are the user's own, unlike the
// shared temporary folder, where another user's link could steer the
// clean-up.
std::optional<std::filesystem::path> data_base();

// Makes the base (0700) when it is missing and checks it: a link, something
// other than a folder or a folder that `owner` does not own is refused with
// the reason. A base of the owner's is made 0700.
Expected<void, std::string> prepare_data_base(const std::filesystem::path& base, uid_t owner);

// Whether a process with this id runs (also one of another user's).
bool process_running(pid_t pid);

// Removes what earlier copies left in the base, following no link (a link is
// removed, never its target), and keeps every entry named by the id of a
// running process, so a second copy never takes the first one's folder.
// Failures are passed over.
void clean_data_folders(const std::filesystem::path& base);

// ---- The web view -----------------------------------------------------------------

// The web view over the game window and its inbox. The App holds at most
// one; without it the game plays without menus.
class Overlay {
 public:
  virtual ~Overlay() = default;

  // Runs a script in the page; a failure is logged.
  virtual void eval(std::string_view script) = 0;
  // Hands the page a state document: "window.ui&&window.ui.receive(JSON)".
  virtual void stream(std::string_view json) = 0;
  // Relays a pointer event ("down", "up" or "move") at physical pixels of the
  // client area.
  virtual void pointer(std::string_view kind, double x, double y, double scale_factor) = 0;
  // Lays the page out at this size (physical pixels) and scale factor: the
  // window's client area, or the frames' size where the window is larger
  // than the GPU draws them.
  virtual void lay_out(const Bounds& bounds, double scale_factor) = 0;
  // Covers the window's whole client area again.
  void set_bounds(const devices::Window& window);
  // The messages the page posted since the last call, in the order posted.
  virtual std::vector<std::string> take_messages() = 0;

  // Lets the web view do its pending work (loading, scripts, painting,
  // messages); the App calls it once a frame, and while the maps load.
  virtual void pump() {}
  // Draws the page over `output` (the frame's picture, `format`, width x
  // height) inside the frame's encoder, as the frame's last pass.
  virtual void encode(const render::gpu::GpuContext&, const webgpu::CommandEncoder&, const webgpu::TextureView&,
                      WGPUTextureFormat, std::uint32_t, std::uint32_t) {}
  // Paints the page straight into the window, over the window's backdrop:
  // the loading screen, before anything draws the window on the GPU.
  virtual void present_alone() {}
};

// Loads the web view module on a thread of its own, so that the first
// overlay finds it loaded; the future's end waits for the loading. A failure
// is make_overlay's to tell.
std::future<void> load_web_view_early();

// The web view over the window with the page folder's index.html; none
// (with a warning "no menus: ...") when the page or the web view can't be
// had.
std::unique_ptr<Overlay> make_overlay(const std::shared_ptr<devices::Window>& window,
                                      const std::filesystem::path& folder);

}  // namespace tarnwick::viewer::menus::overlay
