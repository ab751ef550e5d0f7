#pragma once
// Test helper: the pixels of an X window as the X server holds them, as an
// 8-bit RGBA picture.

#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <optional>

#include "tarnwick/render/testing/golden.h"

// Last: Xlib's macros (None, Bool, Status) clash with much else.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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
