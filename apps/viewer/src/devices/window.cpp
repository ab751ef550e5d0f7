/*
 * Turns SDL's input numbers into the game's key and button names, owns the SDL window, and sets up
 * what the GPU presents into. A KeyCode is an index into KEYS, so the lookups by scancode, name
 * and code all rest on that one table. Window wraps the SDL handle and converts between physical
 * pixels, which callers use, and SDL's screen points. The usual order is window_settings,
 * make_window, make_surface, default_surface_config, then configure_surface. The backdrop and the
 * surface reach past SDL to the X11 handle and fail on other window systems.
 */
#include "window.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "tarnwick/webgpu/gpu.h"

namespace tarnwick::viewer::devices {

namespace {

// SDL's scancodes follow the USB usage table; the names are the W3C "code"
// values of the same keys.
constexpr auto KEYS = std::to_array<KeyEntry>({
    {SDL_SCANCODE_A, "KeyA"},
    {SDL_SCANCODE_B, "KeyB"},
    {SDL_SCANCODE_C, "KeyC"},
    {SDL_SCANCODE_D, "KeyD"},
    {SDL_SCANCODE_E, "KeyE"},
    {SDL_SCANCODE_F, "KeyF"},
    {SDL_SCANCODE_G, "KeyG"},
    {SDL_SCANCODE_H, "KeyH"},
    {SDL_SCANCODE_I, "KeyI"},
    {SDL_SCANCODE_J, "KeyJ"},
    {SDL_SCANCODE_K, "KeyK"},
    {SDL_SCANCODE_L, "KeyL"},
    {SDL_SCANCODE_M, "KeyM"},
    {SDL_SCANCODE_N, "KeyN"},
    {SDL_SCANCODE_O, "KeyO"},
    {SDL_SCANCODE_P, "KeyP"},
    {SDL_SCANCODE_Q, "KeyQ"},
    {SDL_SCANCODE_R, "KeyR"},
    {SDL_SCANCODE_S, "KeyS"},
    {SDL_SCANCODE_T, "KeyT"},
    {SDL_SCANCODE_U, "KeyU"},
    {SDL_SCANCODE_V, "KeyV"},
    {SDL_SCANCODE_W, "KeyW"},
    {SDL_SCANCODE_X, "KeyX"},
    {SDL_SCANCODE_Y, "KeyY"},
    {SDL_SCANCODE_Z, "KeyZ"},
    {SDL_SCANCODE_1, "Digit1"},
    {SDL_SCANCODE_2, "Digit2"},
    {SDL_SCANCODE_3, "Digit3"},
    {SDL_SCANCODE_4, "Digit4"},
    {SDL_SCANCODE_5, "Digit5"},
    {SDL_SCANCODE_6, "Digit6"},
    {SDL_SCANCODE_7, "Digit7"},
    {SDL_SCANCODE_8, "Digit8"},
    {SDL_SCANCODE_9, "Digit9"},
    {SDL_SCANCODE_0, "Digit0"},
    {SDL_SCANCODE_RETURN, "Enter"},
    {SDL_SCANCODE_ESCAPE, "Escape"},
    {SDL_SCANCODE_BACKSPACE, "Backspace"},
    {SDL_SCANCODE_TAB, "Tab"},
    {SDL_SCANCODE_SPACE, "Space"},
    {SDL_SCANCODE_MINUS, "Minus"},
    {SDL_SCANCODE_EQUALS, "Equal"},
    {SDL_SCANCODE_LEFTBRACKET, "BracketLeft"},
    {SDL_SCANCODE_RIGHTBRACKET, "BracketRight"},
    {SDL_SCANCODE_BACKSLASH, "Backslash"},
    {SDL_SCANCODE_SEMICOLON, "Semicolon"},
    {SDL_SCANCODE_APOSTROPHE, "Quote"},
    {SDL_SCANCODE_GRAVE, "Backquote"},
    {SDL_SCANCODE_COMMA, "Comma"},
    {SDL_SCANCODE_PERIOD, "Period"},
    {SDL_SCANCODE_SLASH, "Slash"},
    {SDL_SCANCODE_CAPSLOCK, "CapsLock"},
    {SDL_SCANCODE_F1, "F1"},
    {SDL_SCANCODE_F2, "F2"},
    {SDL_SCANCODE_F3, "F3"},
    {SDL_SCANCODE_F4, "F4"},
    {SDL_SCANCODE_F5, "F5"},
    {SDL_SCANCODE_F6, "F6"},
    {SDL_SCANCODE_F7, "F7"},
    {SDL_SCANCODE_F8, "F8"},
    {SDL_SCANCODE_F9, "F9"},
    {SDL_SCANCODE_F10, "F10"},
    {SDL_SCANCODE_F11, "F11"},
    {SDL_SCANCODE_F12, "F12"},
    {SDL_SCANCODE_PRINTSCREEN, "PrintScreen"},
    {SDL_SCANCODE_SCROLLLOCK, "ScrollLock"},
    {SDL_SCANCODE_PAUSE, "Pause"},
    {SDL_SCANCODE_INSERT, "Insert"},
    {SDL_SCANCODE_HOME, "Home"},
    {SDL_SCANCODE_PAGEUP, "PageUp"},
    {SDL_SCANCODE_DELETE, "Delete"},
    {SDL_SCANCODE_END, "End"},
    {SDL_SCANCODE_PAGEDOWN, "PageDown"},
    {SDL_SCANCODE_RIGHT, "ArrowRight"},
    {SDL_SCANCODE_LEFT, "ArrowLeft"},
    {SDL_SCANCODE_DOWN, "ArrowDown"},
    {SDL_SCANCODE_UP, "ArrowUp"},
    {SDL_SCANCODE_NUMLOCKCLEAR, "NumLock"},
    {SDL_SCANCODE_KP_DIVIDE, "NumpadDivide"},
    {SDL_SCANCODE_KP_MULTIPLY, "NumpadMultiply"},
    {SDL_SCANCODE_KP_MINUS, "NumpadSubtract"},
    {SDL_SCANCODE_KP_PLUS, "NumpadAdd"},
    {SDL_SCANCODE_KP_ENTER, "NumpadEnter"},
    {SDL_SCANCODE_KP_1, "Numpad1"},
    {SDL_SCANCODE_KP_2, "Numpad2"},
    {SDL_SCANCODE_KP_3, "Numpad3"},
    {SDL_SCANCODE_KP_4, "Numpad4"},
    {SDL_SCANCODE_KP_5, "Numpad5"},
    {SDL_SCANCODE_KP_6, "Numpad6"},
    {SDL_SCANCODE_KP_7, "Numpad7"},
    {SDL_SCANCODE_KP_8, "Numpad8"},
    {SDL_SCANCODE_KP_9, "Numpad9"},
    {SDL_SCANCODE_KP_0, "Numpad0"},
    {SDL_SCANCODE_KP_PERIOD, "NumpadDecimal"},
    {SDL_SCANCODE_NONUSBACKSLASH, "IntlBackslash"},
    {SDL_SCANCODE_APPLICATION, "ContextMenu"},
    {SDL_SCANCODE_POWER, "Power"},
    {SDL_SCANCODE_KP_EQUALS, "NumpadEqual"},
    {SDL_SCANCODE_F13, "F13"},
    {SDL_SCANCODE_F14, "F14"},
    {SDL_SCANCODE_F15, "F15"},
    {SDL_SCANCODE_F16, "F16"},
    {SDL_SCANCODE_F17, "F17"},
    {SDL_SCANCODE_F18, "F18"},
    {SDL_SCANCODE_F19, "F19"},
    {SDL_SCANCODE_F20, "F20"},
    {SDL_SCANCODE_F21, "F21"},
    {SDL_SCANCODE_F22, "F22"},
    {SDL_SCANCODE_F23, "F23"},
    {SDL_SCANCODE_F24, "F24"},
    {SDL_SCANCODE_HELP, "Help"},
    {SDL_SCANCODE_UNDO, "Undo"},
    {SDL_SCANCODE_CUT, "Cut"},
    {SDL_SCANCODE_COPY, "Copy"},
    {SDL_SCANCODE_PASTE, "Paste"},
    {SDL_SCANCODE_FIND, "Find"},
    {SDL_SCANCODE_MUTE, "AudioVolumeMute"},
    {SDL_SCANCODE_VOLUMEUP, "AudioVolumeUp"},
    {SDL_SCANCODE_VOLUMEDOWN, "AudioVolumeDown"},
    {SDL_SCANCODE_KP_COMMA, "NumpadComma"},
    {SDL_SCANCODE_INTERNATIONAL1, "IntlRo"},
    {SDL_SCANCODE_INTERNATIONAL2, "KanaMode"},
    {SDL_SCANCODE_INTERNATIONAL3, "IntlYen"},
    {SDL_SCANCODE_INTERNATIONAL4, "Convert"},
    {SDL_SCANCODE_INTERNATIONAL5, "NonConvert"},
    {SDL_SCANCODE_LANG1, "Lang1"},
    {SDL_SCANCODE_LANG2, "Lang2"},
    {SDL_SCANCODE_LCTRL, "ControlLeft"},
    {SDL_SCANCODE_LSHIFT, "ShiftLeft"},
    {SDL_SCANCODE_LALT, "AltLeft"},
    {SDL_SCANCODE_LGUI, "MetaLeft"},
    {SDL_SCANCODE_RCTRL, "ControlRight"},
    {SDL_SCANCODE_RSHIFT, "ShiftRight"},
    {SDL_SCANCODE_RALT, "AltRight"},
    {SDL_SCANCODE_RGUI, "MetaRight"},
    {SDL_SCANCODE_AUDIONEXT, "MediaTrackNext"},
    {SDL_SCANCODE_AUDIOPREV, "MediaTrackPrevious"},
    {SDL_SCANCODE_AUDIOSTOP, "MediaStop"},
    {SDL_SCANCODE_AUDIOPLAY, "MediaPlayPause"},
    {SDL_SCANCODE_MEDIASELECT, "MediaSelect"},
    {SDL_SCANCODE_MAIL, "LaunchMail"},
    {SDL_SCANCODE_CALCULATOR, "LaunchApp2"},
    {SDL_SCANCODE_COMPUTER, "LaunchApp1"},
    {SDL_SCANCODE_AC_SEARCH, "BrowserSearch"},
    {SDL_SCANCODE_AC_HOME, "BrowserHome"},
    {SDL_SCANCODE_AC_BACK, "BrowserBack"},
    {SDL_SCANCODE_AC_FORWARD, "BrowserForward"},
    {SDL_SCANCODE_AC_STOP, "BrowserStop"},
    {SDL_SCANCODE_AC_REFRESH, "BrowserRefresh"},
    {SDL_SCANCODE_AC_BOOKMARKS, "BrowserFavorites"},
    {SDL_SCANCODE_EJECT, "Eject"},
    {SDL_SCANCODE_SLEEP, "Sleep"},
});
// Codes run from 0 to size - 1, so 256 entries would still fit. Inserting an entry anywhere but at
// the end renumbers the keys after it; the names are what stay stable.
static_assert(KEYS.size() <= 256, "a key is one byte");

// Scancode to key, built once.
const std::array<std::optional<KeyCode>, SDL_NUM_SCANCODES>& scancode_keys() {
  // The first call fills the table and later calls reuse it. Slots whose scancode KEYS lacks stay
  // empty, which is how an unknown key is told from key 0.
  static const auto table = [] {
    std::array<std::optional<KeyCode>, SDL_NUM_SCANCODES> keys{};
    for (std::size_t i = 0; i < KEYS.size(); ++i) keys[static_cast<std::size_t>(KEYS[i].scancode)] = static_cast<KeyCode>(i);
    return keys;
  }();
  return table;
}

}  // namespace

// The span views static data, so it stays valid for the whole run.
std::span<const KeyEntry> key_table() { return KEYS; }

// The range check comes before the cast: a negative scancode would otherwise become a huge index.
// SDL_SCANCODE_A, the first entry, gives key 0.
std::optional<KeyCode> key_of_scancode(int scancode) {
  if (scancode < 0 || scancode >= SDL_NUM_SCANCODES) return std::nullopt;
  return scancode_keys()[static_cast<std::size_t>(scancode)];
}

// Compares exactly, case included, and scans the whole table for a name it lacks: "KeyA" gives key
// 0, "keya" gives none.
std::optional<KeyCode> key_of_name(std::string_view name) {
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    if (KEYS[i].name == name) return static_cast<KeyCode>(i);
  }
  return std::nullopt;
}

// A code past the table's end gives an empty name instead of reading outside KEYS.
std::string_view table_name(KeyCode key) { return key < KEYS.size() ? KEYS[key].name : std::string_view(); }

// Two keys read as "Escape" here, so this can't be undone with key_of_name: the BrowserBack key's
// name leads back to the Escape key. Use table_name where the two must stay distinct.
std::string_view key_name(KeyCode key) {
  const std::string_view name = table_name(key);
  return name == "BrowserBack" ? std::string_view("Escape") : name;
}

std::optional<std::string_view> button_name(MouseButton button) {
  switch (button) {
    case MouseButton::Left:
      return "left";
    case MouseButton::Right:
      return "right";
    case MouseButton::Middle:
      return "middle";
    // Listed without a default, so a compiler can warn when a new button is added to the enum but
    // not here.
    case MouseButton::Other:
      break;
  }
  return std::nullopt;
}

// SDL numbers the middle button 2 and the right one 3, unlike the enum's order, so a cast would
// not do. The extra side buttons all become Other.
MouseButton button_of_sdl(std::uint8_t sdl_button) {
  switch (sdl_button) {
    case SDL_BUTTON_LEFT:
      return MouseButton::Left;
    case SDL_BUTTON_RIGHT:
      return MouseButton::Right;
    case SDL_BUTTON_MIDDLE:
      return MouseButton::Middle;
    default:
      return MouseButton::Other;
  }
}

// ---- The window ---------------------------------------------------------------

Window::Window(SDL_Window* window) : window_(window) {}

// A GPU surface made over this window refers to its X11 handle, so the surface has to be released
// first.
Window::~Window() {
  if (window_ != nullptr) SDL_DestroyWindow(window_);
}

// SDL's window and input events carry this id, so they can be matched to the window.
std::uint32_t Window::id() const { return SDL_GetWindowID(window_); }

std::array<std::uint32_t, 2> Window::inner_size() const {
  // The zeros stand if SDL writes nothing, and the clamp below keeps a negative side from turning
  // into a huge unsigned one.
  int w = 0, h = 0;
  SDL_GetWindowSizeInPixels(window_, &w, &h);
  return {static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(std::max(h, 0))};
}

// Measured from the widths alone: 3200 pixels over 1600 points gives 2.0. A width of no points
// gives 1.0, but a width of no pixels gives 0.0, so callers check for a positive scale before
// dividing by it.
double Window::scale_factor() const {
  int points = 0, pixels = 0, ignored = 0;
  SDL_GetWindowSize(window_, &points, &ignored);
  SDL_GetWindowSizeInPixels(window_, &pixels, &ignored);
  return points > 0 ? static_cast<double>(pixels) / points : 1.0;
}

void Window::set_size(std::uint32_t width, std::uint32_t height) {
  // SDL takes screen points.
  const double scale = scale_factor() > 0.0 ? scale_factor() : 1.0;
  // At scale 1.5, 1600 pixels become 1066.67 and round to 1067 points, so the size reached can
  // differ slightly from the one asked for. A side of 0 is raised to 1, and the clamp precedes the
  // narrowing to int.
  const auto points = [scale](std::uint32_t pixels) {
    return static_cast<int>(std::clamp<long>(std::lround(pixels / scale), 1, std::numeric_limits<int>::max()));
  };
  SDL_SetWindowSize(window_, points(width), points(height));
}

void Window::set_title(const std::string& title) { SDL_SetWindowTitle(window_, title.c_str()); }

// SDL keeps ownership of the text it returns; the string made here is a copy that outlives a later
// title change.
std::string Window::title() const { return SDL_GetWindowTitle(window_); }

// Two separate SDL switches are at work: relative mouse mode, which belongs to the whole program
// and takes no window, and the grab of this window. Free turns off both, whichever was on.
bool Window::set_cursor_grab(CursorGrab grab) {
  switch (grab) {
    case CursorGrab::Locked:
      // SDL gives 0 on success and -1 where relative mode isn't supported.
      return SDL_SetRelativeMouseMode(SDL_TRUE) == 0;
    case CursorGrab::Confined:
      SDL_SetWindowGrab(window_, SDL_TRUE);
      // SDL_SetWindowGrab returns nothing, so the outcome is read back from the window.
      return SDL_GetWindowGrab(window_) == SDL_TRUE;
    case CursorGrab::Free:
      SDL_SetRelativeMouseMode(SDL_FALSE);
      SDL_SetWindowGrab(window_, SDL_FALSE);
      return true;
  }
  // Reached only by a value outside the enum.
  return false;
}

// SDL's cursor visibility is program-wide, not a property of this window.
void Window::set_cursor_visible(bool visible) { SDL_ShowCursor(visible ? SDL_ENABLE : SDL_DISABLE); }

void Window::show() { SDL_ShowWindow(window_); }

// Sets the X11 window's background attribute, which the server paints by itself on exposure,
// through the display connection SDL already holds.
bool Window::set_backdrop(std::optional<std::array<std::uint8_t, 3>> rgb) {
  SDL_SysWMinfo wm;
  // SDL compares this version with its own to know the struct's layout; left unset, the query
  // below can fail.
  SDL_VERSION(&wm.version);
  // The subsystem is meaningful only after the query succeeded, and the x11 member of the union
  // only when the subsystem is X11, so both tests precede its use.
  if (SDL_GetWindowWMInfo(window_, &wm) != SDL_TRUE || wm.subsystem != SDL_SYSWM_X11) return false;
  Display* display = wm.info.x11.display;
  // The leading :: picks Xlib's window id type over the class Window of this namespace.
  const ::Window x_window = wm.info.x11.window;
  if (!rgb) {
    // What the GPU presents covers the window; a background would flash
    // between a resize and the next frame.
    XSetWindowBackgroundPixmap(display, x_window, None);
    // Xlib queues requests; flushing sends this one now. The window isn't cleared here, so what it
    // shows stays until something draws over it.
    XFlush(display);
    return true;
  }
  // The pixel layout depends on the window's visual, so it is asked of the server, not assumed to
  // be 8 bits a channel.
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, x_window, &attributes) == 0 || attributes.visual == nullptr) return false;
  const Visual& visual = *attributes.visual;
  // A visual without channel masks, such as a colour-mapped one, can't take a composed pixel. An
  // empty mask would also make the shift below as wide as the type, which is undefined.
  if (visual.red_mask == 0 || visual.green_mask == 0 || visual.blue_mask == 0) return false;
  // A true-colour visual: each channel scaled into its mask.
  const auto place = [](std::uint8_t value, unsigned long mask) {
    // The shift is the mask's lowest set bit and `most` the channel's largest value; adding 127
    // rounds to nearest. With mask 0xFF00, 51 stays 51 and lands as 0x3300. With the 5-bit mask
    // 0xF800, 43 becomes (43 * 31 + 127) / 255 = 5, placed as 0x2800.
    const int shift = std::countr_zero(mask);
    const unsigned long most = mask >> shift;
    return ((static_cast<unsigned long>(value) * most + 127) / 255) << shift;
  };
  // With the common masks 0xFF0000, 0xFF00 and 0xFF, BACKDROP gives 0x2B333B. Bits outside the
  // three masks stay 0.
  const unsigned long pixel = place((*rgb)[0], visual.red_mask) | place((*rgb)[1], visual.green_mask) |
                              place((*rgb)[2], visual.blue_mask);
  // This alone changes no pixel on screen; it sets what later clears and exposures paint. The
  // clear must follow it, since it fills with the background then in force.
  XSetWindowBackground(display, x_window, pixel);
  XClearWindow(display, x_window);
  XFlush(display);
  return true;
}

// A trial is recognised by the option being present, whatever its value. The title and `hidden`
// keep their defaults, for the caller to change.
WindowSettings window_settings(const options::ViewerOptions& options) {
  WindowSettings settings;
  settings.width = options.width;
  settings.height = options.height;
  settings.trial = options.trial.has_value();
  return settings;
}

// The scale can only be measured on an existing window, so the window is first made with the pixel
// size taken as points and then corrected.
Expected<std::shared_ptr<Window>, std::string> make_window(const WindowSettings& settings) {
  // High DPI lets the window have more pixels than points, which is why the size may need
  // correcting below.
  Uint32 flags = (settings.hidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN) | SDL_WINDOW_ALLOW_HIGHDPI;
  int x = SDL_WINDOWPOS_UNDEFINED, y = SDL_WINDOWPOS_UNDEFINED;
  if (settings.trial) {
    flags |= SDL_WINDOW_SKIP_TASKBAR;
    x = y = TRIAL_WINDOW_POSITION;
  }
  // A trial's window must not take the focus from whatever the user works in.
  SDL_SetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN, settings.trial ? "1" : "0");
  // SDL takes a size in screen points; the window's is physical pixels.
  const int w = static_cast<int>(std::clamp<std::uint32_t>(settings.width, 1, 16384));
  // Clamping while still unsigned keeps the cast within int: 0 becomes 1, and anything above 16384
  // becomes 16384.
  const int h = static_cast<int>(std::clamp<std::uint32_t>(settings.height, 1, 16384));
  SDL_Window* made = SDL_CreateWindow(settings.title.c_str(), x, y, w, h, flags);
  // The text is copied at once, as a later SDL call may overwrite it.
  if (made == nullptr) return unexpected(std::string(SDL_GetError()));
  // The shared pointer owns the SDL window from here on; `made` is only borrowed below and must
  // not be destroyed separately.
  auto window = std::make_shared<Window>(made);
  const double scale = window->scale_factor();
  // At scale 2, a request for 1600 by 900 first makes 3200 by 1800 pixels; resizing to 800 by 450
  // points brings it to the size asked for. The test for a positive scale avoids a division by
  // zero, and the minimum of 1 catches sides that round to 0.
  if (scale != 1.0 && scale > 0.0) {
    SDL_SetWindowSize(made, std::max(1, static_cast<int>(std::lround(w / scale))),
                      std::max(1, static_cast<int>(std::lround(h / scale))));
  }
  return window;
}

// The surface keeps using the window's display and id after this returns, so the window has to
// outlive it.
Expected<webgpu::Surface, std::string> make_surface(const webgpu::Instance& instance, const Window& window) {
  SDL_SysWMinfo wm;
  SDL_VERSION(&wm.version);
  if (SDL_GetWindowWMInfo(window.sdl(), &wm) != SDL_TRUE) return unexpected(std::string(SDL_GetError()));
  if (wm.subsystem != SDL_SYSWM_X11) return unexpected(std::string("the window is not an X11 window"));
  // The initialiser also tags the struct as an Xlib source, which is how WebGPU recognises what is
  // chained to the descriptor.
  WGPUSurfaceSourceXlibWindow source = WGPU_SURFACE_SOURCE_XLIB_WINDOW_INIT;
  source.display = wm.info.x11.display;
  source.window = wm.info.x11.window;
  WGPUSurfaceDescriptor desc = WGPU_SURFACE_DESCRIPTOR_INIT;
  // Only a pointer is stored, so `source` must live until the surface has been created.
  desc.nextInChain = &source.chain;
  desc.label = webgpu::view("game window");
  webgpu::Surface surface = webgpu::Surface::adopt(wgpuInstanceCreateSurface(instance.get(), &desc));
  // WebGPU reports failure here as a null handle without a text, hence the fixed message.
  if (!surface) return unexpected(std::string("no surface could be made for the window"));
  return surface;
}

// ---- The surface's configuration ---------------------------------------------

std::optional<SurfaceConfig> default_surface_config(WGPUSurface surface, WGPUAdapter adapter, std::uint32_t width,
                                                    std::uint32_t height) {
  WGPUSurfaceCapabilities caps = WGPU_SURFACE_CAPABILITIES_INIT;
  if (wgpuSurfaceGetCapabilities(surface, adapter, &caps) != WGPUStatus_Success) return std::nullopt;
  // Stays empty when no format is offered, yet the function runs on, so that the capabilities are
  // freed on that path too.
  std::optional<SurfaceConfig> config;
  if (caps.formatCount > 0) {
    config = SurfaceConfig{};
    config->format = caps.formats[0];
    // WebGPU rejects a surface of zero width or height, which a collapsed window could report. The
    // present mode keeps its Fifo default, which every surface supports.
    config->width = std::max<std::uint32_t>(width, 1);
    config->height = std::max<std::uint32_t>(height, 1);
    config->alpha_mode = caps.alphaModeCount > 0 ? caps.alphaModes[0] : WGPUCompositeAlphaMode_Auto;
  }
  // The format and alpha arrays belong to the WebGPU library and are gone after this; `config`
  // holds copies of the chosen values.
  wgpuSurfaceCapabilitiesFreeMembers(caps);
  return config;
}

// Both formats of a pair store the same bytes and differ only in the sRGB conversion on reading
// and writing. BGRA8UnormSrgb gives BGRA8Unorm, and applying this again changes nothing.
WGPUTextureFormat non_srgb_twin(WGPUTextureFormat format) {
  switch (format) {
    case WGPUTextureFormat_RGBA8UnormSrgb: return WGPUTextureFormat_RGBA8Unorm;
    case WGPUTextureFormat_BGRA8UnormSrgb: return WGPUTextureFormat_BGRA8Unorm;
    case WGPUTextureFormat_BC1RGBAUnormSrgb: return WGPUTextureFormat_BC1RGBAUnorm;
    case WGPUTextureFormat_BC2RGBAUnormSrgb: return WGPUTextureFormat_BC2RGBAUnorm;
    case WGPUTextureFormat_BC3RGBAUnormSrgb: return WGPUTextureFormat_BC3RGBAUnorm;
    case WGPUTextureFormat_BC7RGBAUnormSrgb: return WGPUTextureFormat_BC7RGBAUnorm;
    case WGPUTextureFormat_ETC2RGB8UnormSrgb: return WGPUTextureFormat_ETC2RGB8Unorm;
    case WGPUTextureFormat_ETC2RGB8A1UnormSrgb: return WGPUTextureFormat_ETC2RGB8A1Unorm;
    case WGPUTextureFormat_ETC2RGBA8UnormSrgb: return WGPUTextureFormat_ETC2RGBA8Unorm;
    case WGPUTextureFormat_ASTC4x4UnormSrgb: return WGPUTextureFormat_ASTC4x4Unorm;
    case WGPUTextureFormat_ASTC5x4UnormSrgb: return WGPUTextureFormat_ASTC5x4Unorm;
    case WGPUTextureFormat_ASTC5x5UnormSrgb: return WGPUTextureFormat_ASTC5x5Unorm;
    case WGPUTextureFormat_ASTC6x5UnormSrgb: return WGPUTextureFormat_ASTC6x5Unorm;
    case WGPUTextureFormat_ASTC6x6UnormSrgb: return WGPUTextureFormat_ASTC6x6Unorm;
    case WGPUTextureFormat_ASTC8x5UnormSrgb: return WGPUTextureFormat_ASTC8x5Unorm;
    case WGPUTextureFormat_ASTC8x6UnormSrgb: return WGPUTextureFormat_ASTC8x6Unorm;
    case WGPUTextureFormat_ASTC8x8UnormSrgb: return WGPUTextureFormat_ASTC8x8Unorm;
    case WGPUTextureFormat_ASTC10x5UnormSrgb: return WGPUTextureFormat_ASTC10x5Unorm;
    case WGPUTextureFormat_ASTC10x6UnormSrgb: return WGPUTextureFormat_ASTC10x6Unorm;
    case WGPUTextureFormat_ASTC10x8UnormSrgb: return WGPUTextureFormat_ASTC10x8Unorm;
    case WGPUTextureFormat_ASTC10x10UnormSrgb: return WGPUTextureFormat_ASTC10x10Unorm;
    case WGPUTextureFormat_ASTC12x10UnormSrgb: return WGPUTextureFormat_ASTC12x10Unorm;
    case WGPUTextureFormat_ASTC12x12UnormSrgb: return WGPUTextureFormat_ASTC12x12Unorm;
    default: return format;
  }
}

// A change to the config reaches the surface only through another call, so a resized window needs
// one. The format and modes must be among those the surface offers for the device's adapter, and
// both sides at least 1.
void configure_surface(WGPUSurface surface, WGPUDevice device, const SurfaceConfig& config) {
  WGPUSurfaceConfiguration c = WGPU_SURFACE_CONFIGURATION_INIT;
  c.device = device;
  c.format = config.format;
  // The frame's texture can only be drawn into; copying from it or sampling it would need further
  // usage flags here.
  c.usage = WGPUTextureUsage_RenderAttachment;
  c.width = config.width;
  c.height = config.height;
  c.alphaMode = config.alpha_mode;
  c.presentMode = config.present_mode;
  // Returns nothing: a rejected configuration surfaces through the device's error reporting, not
  // to the caller.
  wgpuSurfaceConfigure(surface, &c);
}

}  // namespace tarnwick::viewer::devices
