#pragma once
// The game's one window: its making with the program's settings, the keys
// and mouse buttons by the names the bindings use, the GPU surface over the
// window's X11 handle, and the mouse grab for looking around.

#include <webgpu/webgpu.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "options.h"
#include "tarnwick/base/expected.h"
#include "tarnwick/webgpu/handles.h"

struct SDL_Window;

namespace tarnwick::viewer::devices {

// ---- Keys -------------------------------------------------------------------

// A physical key: its place in the key table.
using KeyCode = std::uint8_t;

// One physical key: SDL's scancode and the W3C UI Events "code" name.
struct KeyEntry {
  int scancode;
  std::string_view name;
};
// Every physical key the window passes on, at most 256.
std::span<const KeyEntry> key_table();

// The key of an SDL scancode, none for a key the table lacks.
std::optional<KeyCode> key_of_scancode(int scancode);
// The key of a name as the table spells it.
std::optional<KeyCode> key_of_name(std::string_view name);
// The key's name in the table.
std::string_view table_name(KeyCode key);
// The key's name as the game reads it: "BrowserBack" is "Escape".
std::string_view key_name(KeyCode key);

// The mouse buttons the game knows.
enum class MouseButton : std::uint8_t { Left, Right, Middle, Other };
// "left", "right", "middle"; none for the others.
std::optional<std::string_view> button_name(MouseButton button);
MouseButton button_of_sdl(std::uint8_t sdl_button);

// ---- The window ---------------------------------------------------------------

// How the cursor is held.
enum class CursorGrab : std::uint8_t { Free, Locked, Confined };

// The window's colour until the GPU draws it, under the page's loading
// screen too: a dark slate, not the black of a window that shows nothing.
inline constexpr std::array<std::uint8_t, 3> BACKDROP{43, 51, 59};

// An SDL window, closed when the last holder lets go.
class Window {
 public:
  explicit Window(SDL_Window* window);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  SDL_Window* sdl() const { return window_; }
  std::uint32_t id() const;
  // The client area in physical pixels.
  std::array<std::uint32_t, 2> inner_size() const;
  // Physical pixels per logical pixel.
  double scale_factor() const;
  // Asks for a client area of this size in physical pixels (each side at
  // least 1); the system's resize event follows.
  void set_size(std::uint32_t width, std::uint32_t height);
  void set_title(const std::string& title);
  std::string title() const;
  // Maps a window made hidden.
  void show();

  // Asks for one redraw; the event loop delivers it once, however often it
  // was asked for.
  void request_redraw() { redraw_ = true; }
  bool take_redraw() { return std::exchange(redraw_, false); }
  bool redraw_pending() const { return redraw_; }

  // Holds or frees the cursor; false when the system refused.
  bool set_cursor_grab(CursorGrab grab);
  void set_cursor_visible(bool visible);

  // Has the X server fill the window with this colour wherever it shows
  // (painted at once and after every exposure), whether or not the program
  // draws: a start's window is never a black hole. None gives that back to
  // the program alone. False when the window is no X11 window.
  bool set_backdrop(std::optional<std::array<std::uint8_t, 3>> rgb);

 private:
  SDL_Window* window_;
  bool redraw_ = false;
};

// The window's settings, as the options give them.
struct WindowSettings {
  std::string title = "Tarnwick";
  std::uint32_t width = 1600, height = 900;  // physical pixels
  // Off every screen, without a taskbar entry, not activated.
  bool trial = false;
  // Made unmapped, for the program to show once it can answer it.
  bool hidden = false;
};
WindowSettings window_settings(const options::ViewerOptions& options);

// Where a trial's window is put: off every screen.
inline constexpr int TRIAL_WINDOW_POSITION = -30000;

// Makes the window (SDL's video must be started); the error is SDL's text.
Expected<std::shared_ptr<Window>, std::string> make_window(const WindowSettings& settings);

// A GPU surface over the window's X11 handle.
Expected<webgpu::Surface, std::string> make_surface(const webgpu::Instance& instance, const Window& window);

// ---- The surface's configuration ---------------------------------------------

struct SurfaceConfig {
  WGPUTextureFormat format = WGPUTextureFormat_Undefined;
  std::uint32_t width = 1, height = 1;
  WGPUPresentMode present_mode = WGPUPresentMode_Fifo;
  WGPUCompositeAlphaMode alpha_mode = WGPUCompositeAlphaMode_Auto;
  friend bool operator==(const SurfaceConfig&, const SurfaceConfig&) = default;
};

// The surface's own choice for the adapter at this size: its first format
// and alpha mode, first-in-first-out presenting; none when it offers no
// format.
std::optional<SurfaceConfig> default_surface_config(WGPUSurface surface, WGPUAdapter adapter, std::uint32_t width,
                                                    std::uint32_t height);

// The same format without sRGB for the sRGB variants of the 8-bit RGBA and
// BGRA, block-compressed and ASTC formats; every other format as it is.
WGPUTextureFormat non_srgb_twin(WGPUTextureFormat format);

void configure_surface(WGPUSurface surface, WGPUDevice device, const SurfaceConfig& config);

}  // namespace tarnwick::viewer::devices
