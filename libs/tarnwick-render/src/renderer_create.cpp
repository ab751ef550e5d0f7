// The renderer made: its scene, its passes and the scene's water.

#include "tarnwick/render/renderer.h"

#include <glm/trigonometric.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "gpu_objects.h"
#include "renderer_state.h"
#include "tarnwick/asset/paged.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/base/log.h"
#include "tarnwick/render/bake_cache.h"
#include "tarnwick/render/common/pass_resources.h"
#include "tarnwick/render/clouds/mod.h"
#include "tarnwick/render/common/environment.h"
#include "tarnwick/render/gi/screen.h"
#include "tarnwick/render/gi/volume.h"
#include "tarnwick/render/lighting/light_shadows.h"
#include "tarnwick/render/lighting/mod.h"
#include "tarnwick/render/lightning/mod.h"
#include "tarnwick/render/memory.h"
#include "tarnwick/render/ocean/pond_pass.h"
#include "tarnwick/render/ocean/spectrum.h"
#include "tarnwick/render/ocean/surface.h"
#include "tarnwick/render/ocean/waterline.h"
#include "tarnwick/render/ocean/waves.h"
#include "tarnwick/render/particles/mod.h"
#include "tarnwick/render/editor/pick.h"
#include "tarnwick/render/pipeline_warmup.h"
#include "tarnwick/render/post/mod.h"
#include "tarnwick/render/profiler.h"
#include "tarnwick/render/rain/mod.h"
#include "tarnwick/render/shader_cache.h"
#include "tarnwick/render/shadow/mod.h"
#include "tarnwick/render/streaming/feedback.h"
#include "tarnwick/render/streaming/textures.h"
#include "tarnwick/render/vg/cards.h"
#include "tarnwick/render/vg/culling.h"
#include "tarnwick/render/vg/hzb.h"
#include "tarnwick/render/vg/motion.h"
#include "tarnwick/render/vg/raster.h"
#include "tarnwick/render/vg/regions.h"
#include "tarnwick/render/vg/resolve.h"
#include "tarnwick/render/vg/scene_bindings.h"
#include "tarnwick/render/vg/texture_budget.h"
#include "tarnwick/render/vg/views.h"
#include "tarnwick/render/wind/mod.h"

namespace tarnwick::render {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A description text tried as a built-in name first, then parsed.
Expected<ocean::OceanPreset, std::string> ocean_from_text(std::string_view text) {
  if (auto named = ocean::OceanPreset::built_in(text)) return *named;
  return ocean::OceanPreset::parse(text);
}

// `mode` along u only: the repeating one wraps the azimuth of the sky-view
// layout, whose top and bottom rows (zenith and nadir) must not meet.
webgpu::Sampler environment_sampler(const gpu::GpuContext& context, std::string_view label, WGPUAddressMode mode) {
  return objects::linear_sampler(context, label, {mode, WGPUAddressMode_ClampToEdge, WGPUAddressMode_ClampToEdge});
}

}  // namespace

webgpu::BindGroup make_environment_bind_group(const gpu::GpuContext& context, const webgpu::BindGroupLayout& layout,
                                              const EnvironmentInputs& inputs) {
  const std::array<gpu::Resource, environment::BINDING_COUNT> resources = {
      gpu::Resource{inputs.frame, 0, WGPU_WHOLE_SIZE, nullptr, nullptr},
      gpu::Resource{inputs.volume_params, 0, WGPU_WHOLE_SIZE, nullptr, nullptr},
      gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, inputs.volume_atlas, nullptr},
      gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, nullptr, inputs.clamp_sampler},
      gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, inputs.transmittance, nullptr},
      gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, inputs.sky_view, nullptr},
      gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, nullptr, inputs.repeat_sampler},
      gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, inputs.cloud_sky, nullptr},
      gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, inputs.cloud_shadow_map, nullptr},
      gpu::Resource{inputs.cloud_params, 0, WGPU_WHOLE_SIZE, nullptr, nullptr},
      gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, inputs.cloud_shadow_mean, nullptr},
  };
  return gpu::bind_group(context, environment::LABEL, layout, resources);
}

// ---------------------------------------------------------- construction

namespace {

// Whether the pool of `slots` slots needs bands on this device.
std::optional<regions::RegionPlan> region_plan(const gpu::GpuContext& context, const asset::SceneIndex& index,
                                               std::uint32_t slots) {
  auto planned = regions::plan(context.limits, index, slots);
  if (!planned) fatal("the scene cannot be shown on this GPU: {}", planned.error());
  return *planned;
}

// `texture_plan`: a streamed scene's texture tiers (none for a scene shown
// whole, whose textures do not stream).
streaming::Streaming open_streaming(const gpu::GpuContext& context, const asset::SceneIndex& index,
                                    std::uint32_t slots, const scene::GpuScene& gpu_scene,
                                    const std::optional<textures::TexturePlan>& texture_plan) {
  const auto& plan = gpu_scene.region_plan;
  const std::vector<std::uint8_t> homes =
      plan ? regions::home_bands(index, plan->sizes[2]) : std::vector<std::uint8_t>{};
  auto opened = streaming::Streaming::open(context, index, slots, texture_plan, plan, homes);
  if (!opened) fatal("the scene's pages cannot be streamed: {}", opened.error());
  return std::move(*opened);
}

}  // namespace

Renderer Renderer::create(const gpu::GpuContext& context, const asset::SceneFile& file,
                          WGPUTextureFormat output_format, const RenderSettings& settings) {
  const auto& index = file.index;
  const auto n = static_cast<std::uint32_t>(index.pages.size());
  context.memory->clear();
  memory::Scope counted(context, "scene");
  scene::GpuScene gpu_scene =
      scene::upload(context, index, n, &file.texture_levels, std::nullopt, region_plan(context, index, n));
  counted.move_to("streaming");
  streaming::Streaming streaming = open_streaming(context, index, n, gpu_scene, std::nullopt);
  streaming.install_at_open(context, gpu_scene, n,
                            [&](std::uint32_t page) { return asset::paged::page_bytes(file, page); });
  Renderer renderer = build_frame_passes(context, std::move(gpu_scene), std::move(streaming), output_format, settings,
                                         index.sea.has_value());
  renderer.state_->source_triangles = index.source_triangles;
  renderer.state_->unique_triangles = index.unique_triangles;
  renderer = with_scene_ocean(std::move(renderer), index.sea);
  return with_scene_ponds(std::move(renderer), index.ponds);
}

textures::TexturePlan budget_texture_plan(const asset::SceneIndex& index, bool device_has_blocks,
                                          std::uint64_t texture_budget) {
  const bool blocks = index.block_compressed && device_has_blocks;
  const std::uint32_t edge_cap = index.block_compressed && !device_has_blocks
                                     ? scene::UNPACKED_MOST_EDGE
                                     : std::numeric_limits<std::uint32_t>::max();
  return textures::fit_budget(index.texture_edge, static_cast<std::uint32_t>(index.texture_layers.size()),
                              scene::STREAMED_BASE_EDGE, blocks, texture_budget, edge_cap);
}

Renderer Renderer::create_budgeted(const gpu::GpuContext& context, const asset::SceneIndex& index,
                                   WGPUTextureFormat output_format, const RenderSettings& settings,
                                   std::uint64_t geometry_budget, std::uint64_t texture_budget) {
  const auto n = static_cast<std::uint32_t>(index.pages.size());
  const std::uint32_t m = index.inline_page_count;
  const std::uint32_t pool = scene::budget_slots(n, m, geometry_budget, context);
  const textures::TexturePlan plan = budget_texture_plan(index, context.compressed_textures, texture_budget);
  context.memory->clear();
  memory::Scope counted(context, "scene");
  scene::GpuScene gpu_scene = scene::upload(context, index, pool, nullptr, plan, region_plan(context, index, pool));
  counted.move_to("streaming");
  streaming::Streaming streaming = open_streaming(context, index, pool, gpu_scene, plan);
  // A scene with pages outside its file gets every page by streaming.
  if (!index.split) {
    streaming.install_at_open(context, gpu_scene, m,
                              [&](std::uint32_t page) { return asset::paged::page_bytes(index, page); });
  }
  Renderer renderer = build_frame_passes(context, std::move(gpu_scene), std::move(streaming), output_format, settings,
                                         index.sea.has_value());
  renderer.state_->source_triangles = index.source_triangles;
  renderer.state_->unique_triangles = index.unique_triangles;
  renderer = with_scene_ocean(std::move(renderer), index.sea);
  return with_scene_ponds(std::move(renderer), index.ponds);
}

Renderer Renderer::build_frame_passes(const gpu::GpuContext& context, scene::GpuScene gpu_scene,
                                      streaming::Streaming streaming, WGPUTextureFormat output_format,
                                      const RenderSettings& settings, bool sea) {
  // The sun's shadow maps first: their clear runs on the driver's queue
  // while the shaders are made below.
  shadow::SunShadows shadows = [&] {
    // A part of its own: the pass's scope below replaces what it counted.
    memory::Scope counted(context, "shadows", "maps");
    return shadow::build_maps(context);
  }();
  // Every pipeline made from here on is also compiled on helper devices, all
  // at once; the renderer is ready when those its first frame starts with
  // are.
  auto compiling = std::make_unique<warmup::Session>(context);
  auto s = std::make_unique<State>(std::move(gpu_scene), std::move(streaming));
  s->settings = settings;
  s->memory = context.memory;
  s->output_format = output_format;
  const scene::GpuScene& scene = s->scene;
  s->bindings = vg::scene_bindings(scene);
  s->bands = regions::band_bindings(scene);

  // The frame uniform, the view slots and the page-request layout
  // (streaming's feedback buffer: pages, then the kept views' bits).
  memory::Scope counted(context, "frame and views");
  s->frame = objects::buffer(context, "frame", FRAME_UNIFORM_SIZE,
                             WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc);
  s->page_count = s->streaming.page_count();
  s->slots = vg::ViewSlots(context, s->page_count);
  const webgpu::Buffer& page_requests = s->streaming.feedback.buffer;

  // The largest shaders first, the resolve's above all: it takes the
  // longest to compile, and whatever is made before it (a pipeline, or a
  // texture of a new kind, which a CPU driver compiles sampling code for)
  // delays its start. The helpers start on them while the rest are made and
  // the bakes run. The water line's maps, the rain's surfaces and pipelines
  // and the bolt's are made when a sea, the rain or a bolt first needs them.
  webgpu::BindGroupLayout waterline_readers = ocean::waterline::resolve_layout(context);
  webgpu::BindGroupLayout rain_surfaces = rain::surface_layout(context);
  counted.move_to("resolve");
  {
    // Used from the resolve on: the first frame's passes before it run
    // while these finish compiling on a first start.
    const warmup::Later later;
    s->resolve = vg::resolve::build(context, waterline_readers, rain_surfaces, scene.any_skinned, scene.any_sways,
                                    scene.region_plan, scene.glow_maps.has_value(),
                                    vg::resolve::Variant{settings.wet_surfaces || sea, settings.debug_view != 0},
                                    scene.any_layered);
  }
  counted.move_to("water line");
  s->waterline = ocean::waterline::build(context, false, std::move(waterline_readers));
  s->environment_layout = environment::bind_group_layout(context);
  // The cloud noise's generation steps next, so that the helpers compile
  // them before the bake runs (at the end, when no pipeline is left to
  // make: a CPU driver makes none while its queue runs).
  counted.move_to("clouds");
  s->clouds = clouds::build_unfilled(context, s->environment_layout);
  s->clouds.enabled = settings.clouds;
  clouds::prepare_noise(s->clouds, context);
  counted.move_to("raster");
  s->raster = vg::raster::build(context, scene.any_masked, scene.any_skinned, scene.any_sways, scene.region_plan);
  counted.move_to("rain");
  s->rain = rain::build(context, s->raster, s->environment_layout, HDR_FORMAT, rain::REACTIVE_FORMAT, false,
                        std::move(rain_surfaces));
  {
    const warmup::Later later;
    counted.move_to("screen gi");
    s->gi_screen = gi::screen::build_pipelines(context, s->environment_layout);
    counted.move_to("lighting");
    s->deferred = lighting::build_deferred_pipeline(context, s->environment_layout, false);
    s->light_tiles = lighting::build_light_tiles_pipeline(context, s->environment_layout);
  }

  // Culling and rasterisation.
  const bool banded = scene.region_plan.has_value();
  counted.move_to("cull");
  s->cull = vg::culling::build(context, scene.any_skinned, scene.any_sways, scene.region_plan);
  s->hzb = vg::hzb::build_pipelines(context);
  // The queues hold no more than the scene's hierarchies can fill.
  const vg::culling::Capacities main = vg::culling::fitted(vg::culling::main_capacities(scene.any_masked), scene.reach);
  const vg::culling::Capacities aux =
      vg::culling::fitted(vg::culling::aux_capacities(scene.any_masked, banded), scene.reach);
  s->main_cull = vg::culling::create_stats(context, s->cull, "main cull", main, page_requests);
  s->aux_cull = vg::culling::create_stats(context, s->cull, "aux cull", aux, page_requests);
  // A part of its own: entering the pass again would replace its pipelines'.
  counted.move_to("raster", "bindings");
  s->no_hzb = gpu::storage_texture(context, "no hzb", 1, 1, WGPUTextureFormat_R32Float);
  s->aux_scene_group =
      vg::culling::scene_bind_group(s->cull, context, s->slots.buffer(), s->bindings, s->no_hzb.view, s->bands);
  const auto& tiers = scene.textures;
  const auto color_or_base = [&](const scene::TextureTier& tier) {
    return tier.color_view ? tier.color_view.get() : tiers.base.color_view.get();
  };
  s->masked = vg::raster::MaskedBindings{scene.materials.get(), tiers.base.color_view.get(),
                                         color_or_base(tiers.middle), color_or_base(tiers.top),
                                         scene.material_sampler.get()};
  s->aux_raster_groups =
      vg::raster::bind_groups(s->raster, context, s->slots.buffer(), s->bindings, s->aux_cull, s->masked, s->bands);

  // Sky, shadows, the environment's providers.
  counted.move_to("sky");
  s->sky = sky::build_luts(context);
  counted.move_to("shadows");
  s->shadows = std::move(shadows);
  shadow::add_pipelines(s->shadows, context, s->raster);
  counted.move_to("light shadows");
  s->light_shadows = lighting::build_light_shadows(context, s->environment_layout, scene);
  counted.move_to("gi volume");
  s->gi_volume = gi::volume::build(context, scene, s->aux_cull, s->environment_layout, s->light_shadows);

  // The two environment groups; the second is the cloud passes' own.
  counted.move_to("environment");
  s->environment_clamp = environment_sampler(context, "environment clamp", WGPUAddressMode_ClampToEdge);
  s->environment_repeat = environment_sampler(context, "environment repeat", WGPUAddressMode_Repeat);
  EnvironmentInputs inputs;
  inputs.frame = s->frame.get();
  inputs.volume_params = s->gi_volume.params.get();
  inputs.volume_atlas = s->gi_volume.atlas_view.get();
  inputs.clamp_sampler = s->environment_clamp.get();
  inputs.transmittance = s->sky.transmittance.view.get();
  inputs.sky_view = s->sky.sky_view.view.get();
  inputs.repeat_sampler = s->environment_repeat.get();
  inputs.cloud_params = s->clouds.params.get();
  inputs.cloud_sky = s->clouds.panorama.view.get();
  inputs.cloud_shadow_map = s->clouds.shadow.view.get();
  inputs.cloud_shadow_mean = s->clouds.shadow_mean.view.get();
  s->environment[0] = make_environment_bind_group(context, s->environment_layout, inputs);
  inputs.cloud_sky = s->clouds.no_clouds.view.get();
  inputs.cloud_shadow_map = s->clouds.no_cloud_shadow.view.get();
  inputs.cloud_shadow_mean = s->clouds.no_cloud_shadow.view.get();
  s->environment[1] = make_environment_bind_group(context, s->environment_layout, inputs);

  // Particles, wind, rain, resolve, lightning, lighting, post,
  // timing and picking.
  const particles::SceneLights scene_lights{scene.lights, s->shadows.uniform, s->shadows.array_view,
                                            s->shadows.sampler};
  counted.move_to("particles");
  s->particles = particles::build_pipelines(context, settings.particle_capacity, s->frame, s->environment_layout,
                                            s->waterline.resolve_layout, scene_lights);
  if (settings.effects && compiling->given_work()) {
    // Otherwise made by the first frame with an effect, which would compile
    // them one by one on a first start. Needed by no frame before it, and
    // found compiled by later starts.
    const warmup::Later later;
    const warmup::Unlisted unlisted;
    s->particles.pipelines->make(context);
  }
  counted.move_to("wind");
  if (scene.any_sways) s->wind_field = wind::build_field(context, scene.wind_field.view);
  counted.move_to("lightning");
  s->bolt_pipelines = lightning::build(context, HDR_FORMAT, false);
  s->lightning = lightning::LightningState{};
  counted.move_to("post");
  {
    const warmup::Later later;
    s->post.emplace(post::Post::create(context, output_format));
  }
  counted.move_to("profiler");
  s->profiler.emplace(context);
  s->clear_timing.emplace(context);
  s->picker = pick::Picker{};
  counted.move_to("clouds", "noise");
  clouds::bake_noise(s->clouds, context);
  s->unfinished.emplace(std::move(compiling), context);
  // On a first start the rest is done by the first frame, while its first
  // part runs.
  if (!s->unfinished->compiling->finish_first()) s->unfinished.reset();
  return Renderer(std::move(s));
}

Renderer Renderer::with_scene_ocean(Renderer renderer, const std::optional<asset::Sea>& sea) {
  if (!sea) return renderer;
  State& s = *renderer.state_;
  s.sea_level = sea->level;
  auto preset = ocean_from_text(trimmed(sea->description));
  if (!preset) {
    log::warn(RENDERER_LOG_TARGET, "the scene's ocean is unreadable ({}); using coastal water", preset.error());
    preset = *ocean::OceanPreset::built_in("coastal");
  }
  s.ocean_request = OceanRequest::set(*preset, 0.0f);
  return renderer;
}

Renderer Renderer::with_scene_ponds(Renderer renderer, const std::optional<asset::Ponds>& ponds) {
  if (!ponds) return renderer;
  State& s = *renderer.state_;
  s.ponds.clear();
  for (const asset::Pond& pond : ponds->ponds) s.ponds.push_back(frame::normalised_pond(pond));
  s.pond_gpu_reset();
  const std::string_view text = trimmed(ponds->description);
  if (text.empty()) return renderer;
  auto optics = ocean_from_text(text);
  if (optics) {
    s.pond_optics = *optics;
  } else {
    log::warn(RENDERER_LOG_TARGET, "the scene's pond water is unreadable ({}); using clear", optics.error());
  }
  return renderer;
}

void Renderer::set_ponds(std::span<const ocean::pond::Pond> ponds) {
  state_->ponds.assign(ponds.begin(), ponds.end());
  state_->pond_gpu_reset();
}

const std::vector<ocean::pond::Pond>& Renderer::ponds() const { return state_->ponds; }

}  // namespace tarnwick::render
