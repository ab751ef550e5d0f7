#include "app_renderer.h"

#include <fmt/format.h>

#include <glm/mat4x4.hpp>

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

common::RunResult check_render_size(std::string_view run, const options::ViewerOptions& options, const WGPULimits& limits) {
  using Kind = render::frame::SizeFault::Kind;
  const auto fault = render::frame::size_fault(render::frame::size_limits(limits), options.width, options.height,
                                               options.render.render_scale);
  if (!fault) return {};
  const std::uint32_t w = fault->size.x, h = fault->size.y;
  switch (fault->kind) {
    case Kind::OutputSide:
      return unexpected(fmt::format("the {} needs pictures of at most {} pixels a side on this GPU, not {}x{} (--size)",
                                    run, fault->limit, w, h));
    case Kind::RenderSide:
      return unexpected(fmt::format("the {} renders at most {} pixels a side on this GPU, not {}x{} ({}x{} at --scale {})",
                                    run, fault->limit, w, h, options.width, options.height, options.render.render_scale));
    case Kind::RenderPixels:
      return unexpected(fmt::format("the {} renders at most {} pixels on this GPU, not {}x{} ({}x{} at --scale {})", run,
                                    fault->limit, w, h, options.width, options.height, options.render.render_scale));
  }
  fatal("an unnamed render size fault");
}

std::optional<gameplay::Bobbing> start_bobbing(const options::ViewerOptions& options, render::Renderer& renderer) {
  if (!options.bob) return std::nullopt;
  const options::Bob& bob = *options.bob;
  gameplay::Bobbing bobbing = gameplay::Bobbing::create(renderer, bob.x, bob.z, bob.radius, bob.height, bob.amplitude);
  log::info(common::NATIVE_TARGET, "{} instances bob around ({}, {})", bobbing.instances.size(), bob.x, bob.z);
  return bobbing;
}

}  // namespace tarnwick::viewer::scene
