#pragma once
// How every run that draws a scene makes its renderer: the constructor that
// fits the opened scene, then the command line's environment settings
// (weather, weathering, ocean, sea level, ponds, effects) applied to it.

#include <webgpu/webgpu.h>

#include <optional>
#include <string>
#include <string_view>

#include "bobbing.h"
#include "options.h"
#include "page_loader.h"
#include "scene_open.h"
#include "tarnwick/base/expected.h"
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

// The frames of the game's window on a device: at the window's size and
// --scale when they fit its limits; else the largest that fit
// (render::frame::fit_frame), scaled to the window, with the log's line of
// what they are and why.
struct WindowFrame {
  std::uint32_t width = 1, height = 1;
  float render_scale = 1.0f;
  std::optional<std::string> fitted;  // none when the window's size fits as it is
};
WindowFrame window_frame(const options::ViewerOptions& options, const WGPULimits& limits, std::uint32_t window_width,
                         std::uint32_t window_height);

// With --bob, its instances floating, logged with how many they are; none
// without. The caller advances it every frame.
std::optional<gameplay::Bobbing> start_bobbing(const options::ViewerOptions& options, render::Renderer& renderer);

}  // namespace tarnwick::viewer::scene
