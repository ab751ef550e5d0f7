#pragma once
// The menus' page in WebKitGTK, as a module of its own that the program
// loads only when it shows the menus: WebKitGTK and the some 180 libraries
// it needs (GTK, GStreamer, the speech voices, ...) then cost a run without
// menus neither their start nor their 40-odd MiB.
//
// The module sees the program only through `Host`, and the program the page
// only through `PageView`; both are built in the one build, so they share
// the C++ library and its types.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::viewer::webview {

// The module's file, beside the program.
inline constexpr std::string_view MODULE_FILE = "libtarnwick-webview.so";
// The name of its `OpenPageView`.
inline constexpr const char* OPEN_SYMBOL = "tarnwick_webview_open";

enum class Level { Debug, Warn };

// An answer to one request of the page's "ui" scheme.
struct Response {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// What the page's side asks of the program. Main thread only.
class Host {
 public:
  virtual ~Host() = default;
  virtual void log(Level level, std::string_view message) = 0;
  // A message the page posted.
  virtual void posted(std::string_view message) = 0;
  virtual Response serve(std::string_view uri) = 0;
  // Whether a navigation to this URI may go ahead.
  virtual bool allowed(std::string_view uri) = 0;
  // The game window on its X display; false when it is no X11 window.
  virtual bool x11_window(void*& display, unsigned long& window) = 0;
};

// A picture of premultiplied BGRA8 pixels, `stride` bytes a row.
struct Pixels {
  const std::uint8_t* data = nullptr;
  std::uint32_t stride = 0;
  std::uint32_t width = 0, height = 0;
};

struct Rect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// The page in an offscreen window. Main thread only.
class PageView {
 public:
  virtual ~PageView() = default;
  virtual void eval(std::string_view script) = 0;
  // The page covers width x height physical pixels, `scale` of them a CSS
  // pixel (when above 0).
  virtual void set_bounds(std::uint32_t width, std::uint32_t height, double scale) = 0;
  // Lets the web view do its pending work, and asks for a snapshot of what
  // it repainted.
  virtual void pump() = 0;
  // The page's picture as the snapshots left it, and the rectangles of it
  // that changed since the last call.
  virtual Pixels repainted(std::vector<Rect>& rects) = 0;
  // Paints the picture straight into the game window, over this colour;
  // nothing until the page's first picture is there.
  virtual void present_alone(std::uint8_t red, std::uint8_t green, std::uint8_t blue) = 0;
};

struct Options {
  std::string start_page;
  // The page's own data folder; empty keeps its data in memory.
  std::string data_folder;
  std::uint32_t width = 1, height = 1;
  double scale = 1.0;
};

// Opens the page: null with the reason in `error` when GTK can't start.
// `host` outlives the view.
using OpenPageView = PageView* (*)(Host& host, const Options& options, std::string& error);

}  // namespace tarnwick::viewer::webview
