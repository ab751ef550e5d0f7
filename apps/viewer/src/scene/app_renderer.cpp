#include "app_renderer.h"

#include <fmt/format.h>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "program.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/base/log.h"
#include "tarnwick/render/clouds/mod.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/memory.h"
#include "tarnwick/render/particles/mod.h"
#include "tarnwick/render/rain/mod.h"

namespace tarnwick::viewer::scene {

render::RenderSettings settings_for(const options::ViewerOptions& options) {
  render::RenderSettings settings = options.render;
  settings.wet_surfaces = options.ocean.has_value() || options.weather.rain > 0.0f;
  settings.effects = options.play || !options.effects.empty();
  return settings;
}

AppRenderer make_renderer(const OpenedScene& opened, const render::gpu::GpuContext& context,
                          WGPUTextureFormat output_format, const options::ViewerOptions& options) {
  const render::RenderSettings settings = settings_for(options);
  AppRenderer made = opened.streamed()
                         ? AppRenderer{render::Renderer::create_budgeted(context, std::get<asset::SceneIndex>(opened.scene),
                                                                         output_format, settings, options.geometry_budget,
                                                                         options.texture_budget),
                                       PageLoader::open(options.scene)}
                         : AppRenderer{render::Renderer::create(context, std::get<asset::SceneFile>(opened.scene),
                                                                output_format, settings),
                                       std::nullopt};
  apply_environment(made.renderer, options);
  // What making it freed goes back to the system before the frames' own
  // memory comes on top.
  render::memory::release_free_heap();
  return made;
}

void apply_environment(render::Renderer& renderer, const options::ViewerOptions& options) {
  render::clouds::WeatherState& weather = renderer.weather();
  weather.current = options.weather;
  weather.target = options.weather;
  weather.time_constant = 0.0f;
  render::clouds::advance_weather(weather, options.weathered);
  // The target is the option's, so the weather stays what it is now while
  // the ground wets or dries under it.
  const render::clouds::WeatherPreset now = weather.current;
  render::rain::update_wetness(renderer.rain_state(), now, renderer.wind_state(), options.weathered);

  if (options.ocean) renderer.request_ocean(render::OceanRequest::set(*options.ocean, 0.0f));
  if (options.sea_level) renderer.set_sea_level(*options.sea_level);
  if (!options.ponds.empty()) renderer.set_ponds(options.ponds);

  for (const options::PlacedEffect& placed : options.effects) {
    glm::mat4 transform(1.0f);
    transform[3] = glm::vec4(placed.position[0], placed.position[1], placed.position[2], 1.0f);
    // The effect lives as long as the renderer; one that finds no room is
    // skipped with the particle system's own warning.
    (void)render::particles::add_effect(renderer.particle_system(), placed.effect, transform);
  }
}

namespace {

// Why frames of this size can't be drawn at this scale, naming the run and
// where the size came from.
std::string size_fault_text(std::string_view run, const render::frame::SizeFault& fault, std::uint32_t width,
                            std::uint32_t height, float scale, std::string_view size_from) {
  using Kind = render::frame::SizeFault::Kind;
  const std::uint32_t w = fault.size.x, h = fault.size.y;
  switch (fault.kind) {
    case Kind::OutputSide:
      return fmt::format("the {} needs pictures of at most {} pixels a side on this GPU, not {}x{} ({})", run,
                         fault.limit, w, h, size_from);
    case Kind::RenderSide:
      return fmt::format("the {} renders at most {} pixels a side on this GPU, not {}x{} ({}x{} at --scale {})", run,
                         fault.limit, w, h, width, height, scale);
    case Kind::RenderPixels:
      return fmt::format("the {} renders at most {} pixels on this GPU, not {}x{} ({}x{} at --scale {})", run,
                         fault.limit, w, h, width, height, scale);
  }
  fatal("an unnamed render size fault");
}

}  // namespace

common::RunResult check_render_size(std::string_view run, const options::ViewerOptions& options, const WGPULimits& limits) {
  const float scale = options.render.render_scale;
  const auto fault = render::frame::size_fault(render::frame::size_limits(limits), options.width, options.height, scale);
  if (!fault) return {};
  return unexpected(size_fault_text(run, *fault, options.width, options.height, scale, "--size"));
}

render::frame::PixelBytes window_pixel_bytes(bool page) {
  render::frame::PixelBytes bytes = render::frame::target_bytes();
  bytes.output += STRETCH_BYTES + (page ? PAGE_BYTES : 0.0);
  return bytes;
}

std::uint64_t most_window_pixels(std::uint64_t budget) {
  return static_cast<std::uint64_t>(static_cast<double>(budget) / 2.0 / WINDOW_IMAGE_BYTES);
}

std::optional<std::array<std::uint32_t, 2>> kept_window(std::uint64_t budget, std::uint32_t width,
                                                         std::uint32_t height) {
  const std::uint64_t most = most_window_pixels(budget);
  if (std::uint64_t{width} * height <= most) return std::nullopt;
  const double share = std::sqrt(static_cast<double>(most) / (static_cast<double>(width) * height));
  const glm::uvec2 scaled = render::frame::scale_sides({width, height}, share);
  std::array<std::uint32_t, 2> kept{scaled.x, scaled.y};
  // A side raised to 1 may take the area past the most: the other gives way.
  if (std::uint64_t{kept[0]} * kept[1] > most) {
    const std::size_t longer = kept[0] >= kept[1] ? 0 : 1;
    kept[longer] = static_cast<std::uint32_t>(std::max<std::uint64_t>(most / kept[1 - longer], 1));
  }
  return kept;
}

namespace {

std::uint64_t mib(double bytes, bool up) {
  const double m = bytes / 1048576.0;
  return static_cast<std::uint64_t>(up ? std::ceil(m) : std::floor(m));
}

}  // namespace

WindowFrame window_frame(const options::ViewerOptions& options, const WGPULimits& limits, std::uint64_t budget,
                         bool page, std::uint32_t window_width, std::uint32_t window_height) {
  const float scale = options.render.render_scale;
  const render::frame::SizeLimits size_limits = render::frame::size_limits(limits);
  // The window's images come first; a window past the most pixels counts
  // as the largest kept one (it is made that size).
  const double images =
      WINDOW_IMAGE_BYTES *
      static_cast<double>(std::min(std::uint64_t{window_width} * window_height, most_window_pixels(budget)));
  const render::frame::FrameBudget room{static_cast<std::uint64_t>(std::max(static_cast<double>(budget) - images, 0.0)),
                                        window_pixel_bytes(page)};
  const render::frame::BudgetedFrame fit =
      render::frame::fit_frame(size_limits, room, window_width, window_height, scale);
  const render::frame::FittedFrame& frame = fit.frame;
  WindowFrame fitted{frame.output.x, frame.output.y, frame.render_scale, std::nullopt};
  const auto fault = render::frame::size_fault(size_limits, window_width, window_height, scale);
  if (!fault && !fit.cut) return fitted;
  std::string why;
  if (fault) why = size_fault_text("game", *fault, window_width, window_height, scale, "the window's size");
  if (fit.cut) {
    // What the frames the limits allow would take, with the window's images.
    const double wanted =
        images + render::frame::frame_bytes(room.per_pixel, fit.limited.output, fit.limited.render_scale);
    const std::string memory =
        fmt::format("keeps its frames within {} MiB", mib(static_cast<double>(budget), false));
    why = fault ? fmt::format("{}, and {}, not {} MiB", why, memory, mib(wanted, true))
                : fmt::format("the game {} on this GPU, not {} MiB ({}x{} at --scale {})", memory, mib(wanted, true),
                              window_width, window_height, scale);
  }
  const glm::uvec2 rendered = render::frame::render_size(frame.output.x, frame.output.y, frame.render_scale);
  fitted.fitted = fmt::format("{}: frames are rendered at {}x{} (scale {:.3g}) and drawn at {}x{}, scaled to the window",
                              why, rendered.x, rendered.y, frame.render_scale, frame.output.x, frame.output.y);
  return fitted;
}

std::optional<gameplay::Bobbing> start_bobbing(const options::ViewerOptions& options, render::Renderer& renderer) {
  if (!options.bob) return std::nullopt;
  const options::Bob& bob = *options.bob;
  gameplay::Bobbing bobbing = gameplay::Bobbing::create(renderer, bob.x, bob.z, bob.radius, bob.height, bob.amplitude);
  log::info(common::NATIVE_TARGET, "{} instances bob around ({}, {})", bobbing.instances.size(), bob.x, bob.z);
  return bobbing;
}

}  // namespace tarnwick::viewer::scene
