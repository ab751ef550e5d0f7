#pragma once
// How every run that draws a scene makes its renderer: the constructor that
// fits the opened scene, then the command line's environment settings
// (weather, weathering, ocean, sea level, ponds, effects) applied to it.

#include <webgpu/webgpu.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bobbing.h"
#include "options.h"
#include "page_loader.h"
#include "scene_open.h"
#include "tarnwick/base/expected.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/gpu.h"
#include "tarnwick/render/renderer.h"

namespace tarnwick::viewer::scene {

// The renderer of the shown scene and, exactly when the scene is streamed,
// its page loader.
struct AppRenderer {
  render::Renderer renderer;
  std::optional<PageLoader> loader;
};

// The options' render settings, with water on surfaces from the first frame
// only when the command line asks for a sea or for rain: a dry start makes
// the resolve without it, and a scene's own sea or later rain brings it.
render::RenderSettings settings_for(const options::ViewerOptions& options);

// The renderer for the opened scene, whole or streamed (under the options'
// budgets), drawing into frames of `output_format`, with the options'
// environment applied. Cannot fail.
AppRenderer make_renderer(const OpenedScene& opened, const render::gpu::GpuContext& context,
                          WGPUTextureFormat output_format, const options::ViewerOptions& options);

// The command line's environment on a fresh renderer, in this order: the
// weather set and held, `weathered` seconds of weather and of
// wetness under it, the ocean and the sea level in place of the scene's,
// the ponds in place of the scene's, then each effect at its place.
void apply_environment(render::Renderer& renderer, const options::ViewerOptions& options);

// The picture size and the size it renders at (times --scale) checked
// against the device's limits, before anything of that size is made.
Expected<void, std::string> check_render_size(std::string_view run, const options::ViewerOptions& options,
                                              const WGPULimits& limits);

// What presenting a window's frames takes besides the renderer's targets,
// in bytes a pixel (measured on lavapipe): the surface's images, three of
// the window's own size (Dawn's first-in-first-out presenting); the picture
// the presentation stretches to the window, of the frames' size, when they
// are drawn smaller; and the menus' page, laid out at the frames' size: our
// texture of it and the web view's two copies of its pixels.
inline constexpr double WINDOW_IMAGE_BYTES = 3 * 4.0;
inline constexpr double STRETCH_BYTES = 4.0;
inline constexpr double PAGE_BYTES = 3 * 4.0;

// What frames of a window take a pixel: the renderer's targets, the
// stretch and, with a page, the page.
render::frame::PixelBytes window_pixel_bytes(bool page);

// The most pixels a window is kept to: its images take at most half the
// frames' budget, so that the frames have the rest.
std::uint64_t most_window_pixels(std::uint64_t budget);

// The size a window of this size is kept to: none when it is within the
// most pixels; else the largest of its shape within them (each side at
// least 1).
std::optional<std::array<std::uint32_t, 2>> kept_window(std::uint64_t budget, std::uint32_t width,
                                                         std::uint32_t height);

// The frames of the game's window on a device: at the window's size and
// --scale when they fit its limits and, with the window's images, its
// budget of bytes; else the largest that fit
// (render::frame::fit_frame), scaled to the window, with the log's line of
// what they are and why.
struct WindowFrame {
  std::uint32_t width = 1, height = 1;
  float render_scale = 1.0f;
  std::optional<std::string> fitted;  // none when the window's size fits as it is
};
WindowFrame window_frame(const options::ViewerOptions& options, const WGPULimits& limits, std::uint64_t budget,
                         bool page, std::uint32_t window_width, std::uint32_t window_height);

// With --bob, its instances floating, logged with how many they are; none
// without. The caller advances it every frame.
std::optional<gameplay::Bobbing> start_bobbing(const options::ViewerOptions& options, render::Renderer& renderer);

}  // namespace tarnwick::viewer::scene
