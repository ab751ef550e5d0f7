#pragma once
// Test helpers for X windows as the X server holds them: their pixels, as
// an 8-bit RGBA picture; their names; the windows of a process or of a
// name.

#include <sys/types.h>

#include <bit>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/render/testing/golden.h"

// Last: Xlib's macros (None, Bool, Status) clash with much else.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// And undone at once: the game's own None, Bool, Status and Always follow,
// here or in the next file compiled with this one.
#undef Always
#undef Bool
#undef None
#undef Status

namespace tarnwick::viewer::testing_support {

// The window's client area, or none when the server refuses (the window is
// not viewable, or is gone).
inline std::optional<render::testing::Picture> read_x_window(Display* display, ::Window window) {
  XSync(display, False);
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) return std::nullopt;
  // The server refuses (and Xlib ends the program) for a window not wholly
  // on the screen.
  int x = 0, y = 0;
  ::Window child = 0;
  XTranslateCoordinates(display, window, attributes.root, 0, 0, &x, &y, &child);
  if (x < 0 || y < 0 || x + attributes.width > WidthOfScreen(attributes.screen) ||
      y + attributes.height > HeightOfScreen(attributes.screen)) {
    return std::nullopt;
  }
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  const auto channel = [](unsigned long pixel, unsigned long mask) {
    return static_cast<std::uint8_t>((pixel & mask) >> std::countr_zero(mask));
  };
  render::testing::Picture picture;
  picture.width = static_cast<std::uint32_t>(attributes.width);
  picture.height = static_cast<std::uint32_t>(attributes.height);
  picture.rgba.reserve(std::size_t{picture.width} * picture.height * 4);
  for (int y = 0; y < attributes.height; ++y) {
    for (int x = 0; x < attributes.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      picture.rgba.insert(picture.rgba.end(), {channel(p, image->red_mask), channel(p, image->green_mask),
                                               channel(p, image->blue_mask), 255});
    }
  }
  XDestroyImage(image);
  return picture;
}

// Xlib ends the program on an X error unless told otherwise: a window that
// goes away while a test looks at it is no fault of the test's.
class IgnoredXErrors {
 public:
  explicit IgnoredXErrors(Display* display) : display_(display) {
    XSync(display_, False);
    before_ = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~IgnoredXErrors() {
    XSync(display_, False);
    XSetErrorHandler(before_);
  }
  IgnoredXErrors(const IgnoredXErrors&) = delete;
  IgnoredXErrors& operator=(const IgnoredXErrors&) = delete;

 private:
  Display* display_;
  XErrorHandler before_ = nullptr;
};

namespace detail {

// A window's property of 8-bit items: its type and bytes; none when the
// window has none of that name or is gone.
struct TextProperty {
  Atom type = 0;
  std::string bytes;
};

inline std::optional<TextProperty> text_property(Display* display, ::Window window, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, LONG_MAX / 4, False,
                                        AnyPropertyType, &type, &format, &count, &after, &data);
  std::optional<TextProperty> found;
  if (status == Success && type != 0 && format == 8) {
    found = TextProperty{type, std::string(reinterpret_cast<const char*>(data), count)};
  }
  if (data != nullptr) XFree(data);
  return found;
}

inline std::string latin1_to_utf8(std::string_view latin1) {
  std::string utf8;
  for (const char c : latin1) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      utf8.push_back(c);
    } else {
      utf8.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return utf8;
}

}  // namespace detail

// A window's name in UTF-8, as a window manager reads it: _NET_WM_NAME,
// else WM_NAME in whichever encoding its client wrote it (Latin-1 STRING,
// UTF8_STRING, as SDL's message box writes it, or compound text); empty
// when it has none. xdotool reads only some of these ways.
inline std::string window_name(Display* display, ::Window window) {
  const IgnoredXErrors ignored(display);
  if (auto name = detail::text_property(display, window, "_NET_WM_NAME")) return name->bytes;
  const std::optional<detail::TextProperty> name = detail::text_property(display, window, "WM_NAME");
  if (!name) return "";
  if (name->type == XA_STRING) return detail::latin1_to_utf8(name->bytes);
  if (name->type == XInternAtom(display, "UTF8_STRING", False)) return name->bytes;
  XTextProperty text{reinterpret_cast<unsigned char*>(const_cast<char*>(name->bytes.data())), name->type, 8,
                     name->bytes.size()};
  char** list = nullptr;
  int count = 0;
  std::string joined;
  if (Xutf8TextPropertyToTextList(display, &text, &list, &count) >= Success && list != nullptr) {
    for (int i = 0; i < count; ++i) joined += list[i];
    XFreeStringList(list);
  }
  return joined;
}

// The viewable windows that `match` takes, in the order xdotool's search
// gives them: a window's children from the bottom of their stack up, then
// each child's own in turn.
inline std::vector<::Window> viewable_windows(Display* display, const std::function<bool(::Window)>& match) {
  const IgnoredXErrors ignored(display);
  std::vector<::Window> found;
  const std::function<void(::Window)> look = [&](::Window parent) {
    ::Window root = 0, up = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) return;
    const std::vector<::Window> below(children, children + count);
    if (children != nullptr) XFree(children);
    for (const ::Window child : below) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, child, &attributes) != 0 && attributes.map_state == IsViewable && match(child)) {
        found.push_back(child);
      }
    }
    for (const ::Window child : below) look(child);
  };
  for (int screen = 0; screen < ScreenCount(display); ++screen) look(RootWindow(display, screen));
  return found;
}

// The viewable windows with this name, written in any of the ways
// window_name reads.
inline std::vector<::Window> windows_named(Display* display, std::string_view name) {
  return viewable_windows(display, [&](::Window window) { return window_name(display, window) == name; });
}

// The viewable windows whose _NET_WM_PID names the process.
inline std::vector<::Window> windows_of_process(Display* display, pid_t pid) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  return viewable_windows(display, [&](::Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                          &after, &data);
    // Xlib hands 32-bit items over as longs.
    const bool ours = status == Success && format == 32 && count == 1 && *reinterpret_cast<const long*>(data) == pid;
    if (data != nullptr) XFree(data);
    return ours;
  });
}

// The mean of each colour channel over a rectangle of the picture.
struct MeanColour {
  double r = 0, g = 0, b = 0;
};
inline MeanColour mean_colour(const render::testing::Picture& p, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                              std::uint32_t y1) {
  MeanColour m;
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      m.r += p.pixel(x, y)[0];
      m.g += p.pixel(x, y)[1];
      m.b += p.pixel(x, y)[2];
    }
  }
  const double n = static_cast<double>(x1 - x0) * (y1 - y0);
  return MeanColour{m.r / n, m.g / n, m.b / n};
}

// Pixels of the page's gold (its titles, the loading bar's fill, #e8b341).
inline std::size_t gold_pixels(const render::testing::Picture& picture) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 3 < picture.rgba.size(); i += 4) {
    if (std::abs(picture.rgba[i] - 232) < 12 && std::abs(picture.rgba[i + 1] - 179) < 12 &&
        std::abs(picture.rgba[i + 2] - 65) < 12) {
      ++n;
    }
  }
  return n;
}

}  // namespace tarnwick::viewer::testing_support
