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

std::uint64_t size_of(const webgpu::Buffer& buffer) { return buffer ? wgpuBufferGetSize(buffer.get()) : 0; }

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

// ---------------------------------------------------------------- state
// (The record itself is in renderer_state.h.)

// What the auxiliary views draw this frame.
struct AuxViews {
  shadow::ShadowUpdate cascades;
  gi::volume::GiVolumePlan gi;
  bool seabed = false;
};

namespace {

webgpu::CommandEncoder frame_encoder(const gpu::GpuContext& context) {
  WGPUCommandEncoderDescriptor desc = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
  desc.label = webgpu::view("frame");
  return webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), &desc));
}

// The main view's visibility buffer cleared, in a timing of its own ahead of
// the frame's sections: nothing before the main view's culls reads it.
void clear_visibility(profiler::GpuProfiler& clear_timing, const webgpu::CommandEncoder& encoder,
                      const vg::raster::VisibilityBuffer& visibility) {
  clear_timing.mark(encoder, 0);
  vg::raster::clear_depth(encoder, visibility);
  clear_timing.mark(encoder, profiler::END_SECTION);
  clear_timing.resolve(encoder);
}

}  // namespace

Renderer::Renderer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Renderer::Renderer(Renderer&&) noexcept = default;
Renderer& Renderer::operator=(Renderer&&) noexcept = default;
Renderer::~Renderer() = default;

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

memory::MemoryTable Renderer::memory_table() const {
  return state_->memory ? state_->memory->table() : memory::MemoryTable{};
}

SceneMemory Renderer::scene_memory() const {
  const scene::GpuScene& g = state_->scene;
  SceneMemory memory;
  memory.records = size_of(g.clusters) + (g.clusters_more ? size_of(*g.clusters_more) : 0) + size_of(g.instances) +
                   size_of(g.nodes) + size_of(g.materials) + size_of(g.lights);
  if (g.region_plan) {
    memory.pages = size_of(g.pool_near) + size_of(g.pool_middle) + (g.pool_far ? size_of(*g.pool_far) : 0);
    for (const auto& spare : g.pool_spares) memory.pages += size_of(spare);
  } else {
    memory.pages = size_of(g.pool_near);
  }
  memory.textures = g.textures.bytes;
  return memory;
}

// ------------------------------------------------------------ the frame

void Renderer::State::settle_ocean(const gpu::GpuContext& context) {
  const OceanRequest request = std::exchange(ocean_request, OceanRequest{});
  memory::Scope counted(context, "ocean", "waves");
  if (request.kind == OceanRequest::Kind::Remove) {
    ocean.reset();
    context.memory->forget("ocean", "waves");
  } else if (request.kind == OceanRequest::Kind::Set) {
    if (!ocean) {
      ocean.emplace(ocean::spectrum::make(context, request.preset, settings.ocean_fft_size));
    } else {
      ocean::spectrum::set_description(*ocean, request.preset, request.blend_seconds);
    }
  }
  counted.move_to("ocean", "surface");
  if (!ocean) {
    surface.reset();
    context.memory->forget("ocean", "surface");
  } else if (!surface || surface->cells != settings.ocean_surface_size) {
    surface.emplace(ocean::surface::build(context, environment_layout, raster, settings.ocean_surface_size));
  }
  if (ocean && !waterline.full_maps) {
    counted.move_to("water line", "maps");
    ocean::waterline::make_maps(waterline, context);
  }
}

void Renderer::State::settle_ponds(const gpu::GpuContext& context) {
  if (ocean || ponds.empty()) {
    pond_gpu_reset(&context);
    return;
  }
  if (pond_pass) return;
  const memory::Scope counted(context, "ponds");
  pond_pass.emplace(ocean::pond::build(context, environment_layout));
  const ocean::OceanPreset optics = pond_optics ? *pond_optics : *ocean::OceanPreset::built_in("clear");
  pond_host = ocean::pond::uniform_of(ponds, optics);
  objects::write(context, pond_pass->uniform, *pond_host);
}

void Renderer::State::write_material(const gpu::GpuContext& context, const MaterialChange& change) {
  const std::uint64_t end = std::uint64_t{change.index} * gpu::MATERIAL_RECORD_SIZE + gpu::MATERIAL_RECORD_SIZE;
  if (size_of(scene.materials) < end || change.material.texture_layer >= 0) {
    log::warn(RENDERER_LOG_TARGET, "material {} could not be changed: it has a texture, or there is none such",
              change.index);
    return;
  }
  objects::write(context, scene.materials, change.material, end - gpu::MATERIAL_RECORD_SIZE);
}

void Renderer::State::apply_pending(const gpu::GpuContext& context) {
  for (const PageOverwrite& o : std::exchange(overwrites, {})) {
    if (!streaming.overwrite_page(context, scene, o.page, o.offset, o.bytes)) {
      log::warn(RENDERER_LOG_TARGET, "page {} could not be written over at {}: it is not installed, or is shorter",
                o.page, o.offset);
    }
  }
  for (const MaterialChange& change : std::exchange(material_changes, {})) write_material(context, change);
}

// ---- The frame's stages that work on the renderer's own state across
// passes (its targets, the ocean or ponds, queued changes, the read-backs):
// each is named in render_frame at its place in the order.

glm::uvec2 Renderer::State::settle_targets(const gpu::GpuContext& context, std::uint32_t output_width,
                                           std::uint32_t output_height) {
  const glm::uvec2 size = frame::render_size(output_width, output_height, settings.render_scale);
  settle_ocean(context);
  settle_ponds(context);
  const frame::TargetsKey key{output_width, output_height, size.x, size.y, settings.probe_rays,
                              frame::water_kind(ocean.has_value(), ponds.size())};
  if (frame::needs_new_targets(targets ? std::optional(targets->key) : std::nullopt, key)) {
    // Callers refuse or fit such sizes first: past the limits the targets
    // would be sized on the host before the GPU could refuse them.
    if (frame::size_fault(frame::size_limits(context.limits), output_width, output_height, settings.render_scale)) {
      fatal("frames are drawn only at sizes the GPU's limits allow, not {}x{} at scale {}", output_width, output_height,
            settings.render_scale);
    }
    make_targets(context, key);
  }
  if (!targets) fatal("resources exist before frame data");
  return size;
}

particles::FrameSettings Renderer::State::particle_settings(const clouds::WeatherPreset& weather) const {
  return particles::FrameSettings{settings.particle_capacity, settings.particle_tuning, settings.particle_scale,
                                  frame::particle_wind(weather.wind_speed, weather.wind_from),
                                  ocean ? sea_level : 0.0f};
}

void Renderer::State::take_changes(const gpu::GpuContext& context, float dt) {
  apply_pending(context);
  streaming.update(context, scene, dt);
  const motion::MotionChanges moved = scene.motion.upload(context, scene.instances, &scene.skin);
  const frame::Invalidation invalid = frame::take_invalidation(
      streaming.kept_views_changed, streaming.frames_since_refresh, moved.static_changed, moved.gi_changed);
  if (invalid.cascades) {
    shadows.redraw.fill(true);
    if (invalid.fifth) shadows.redraw_all_now = true;
    if (surface) surface->seabed.redraw = true;
    rain.stale = true;
  }
  if (invalid.gi_volume) gi::volume::invalidate(gi_volume.state);
}

frame::CameraMatrices Renderer::State::write_uniform_and_views(const gpu::GpuContext& context, const Camera& camera,
                                                               const sky::SkyLighting& lighting, glm::uvec2 size,
                                                               float dt) {
  const std::uint32_t frame_index = history.frame_index();
  const frame::CameraMatrices matrices = frame::camera_matrices(camera, size.x, size.y, frame_index);
  frame::UniformInputs inputs;
  inputs.frame_index = frame_index;
  inputs.debug_view = settings.debug_view;
  inputs.light_count = scene.light_count;
  inputs.time = history.time();
  inputs.time_step = dt;
  inputs.temporal_accumulation = settings.taa;
  inputs.render_scale = settings.render_scale;
  if (ocean) inputs.sea_level = sea_level;
  inputs.lamp = lamp;
  uniform = frame::fill_uniform(camera, size.x, size.y, matrices, history.previous_view_proj(), lighting, inputs);
  objects::write(context, frame, uniform);
  const vg::hzb::Hzb& pyramid = targets->hzb;
  const glm::vec2 hzb_size(static_cast<float>(pyramid.shape.width), static_cast<float>(pyramid.shape.height));
  vg::main_view_fill(context.queue, slots,
                     frame::main_view_input(camera, matrices, size.x, size.y, frame_index, settings.lod_threshold,
                                            settings.prefetch_radius, hzb_size),
                     history.views());
  return matrices;
}

AuxViews Renderer::State::plan_aux_views(const gpu::GpuContext& context, const Camera& camera,
                                         const sky::SkyLighting& lighting, glm::uvec2 size,
                                         const frame::CameraMatrices& matrices, float dt) {
  AuxViews aux;
  shadows.speck_texels = settings.speck_texels;
  gi_volume.state.speck_texels = settings.speck_texels;
  const auto spheres = motion::movable_spheres(scene.motion, scene.motion.movable());
  const float aspect = static_cast<float>(size.x) / static_cast<float>(size.y);
  aux.cascades = shadow::update(shadows, context, slots, vg::SLOT_FIRST_CASCADE, vg::SLOT_FIRST_MOVING, camera, aspect,
                                lighting.sun_direction, settings.aux_lod_scale,
                                0.5f * static_cast<float>(size.y) * matrices.focal, spheres);
  gi_volume.state.hold_request = aux.cascades.any_drawn();
  aux.gi = gi::volume::update(gi_volume, context, slots, vg::SLOT_FIRST_GI, camera.position);
  ocean::waterline::write_params(waterline, context, camera.position, dt, ocean && surface);
  if (surface) {
    aux.seabed = shadow::update_seabed_view(surface->seabed, context, slots, vg::SLOT_SEABED, camera.position, sea_level,
                                            settings.aux_lod_scale);
  }
  return aux;
}

void Renderer::State::step_lightning(const Camera& camera, const sky::SkyLighting& lighting,
                                     const clouds::WeatherPreset& weather, float seconds) {
  const glm::vec3 forward = frame::camera_forward(camera.yaw, camera.pitch);
  lightning::update(lightning, weather, camera.position, forward, seconds);
  if (const auto flash = lightning::flash(lightning, camera.position)) {
    clouds.flash = glm::vec4(flash->direction, frame::limited_flash(flash->illuminance, lighting, weather.coverage));
  } else {
    clouds.flash = glm::vec4(0.0f);
  }
  std::optional<frame::BoltGlare> glare;
  if (lightning.bolt) {
    const lightning::Bolt& bolt = *lightning.bolt;
    frame::BoltGlare g;
    for (const lightning::Stroke& stroke : bolt.flashes) g.stroke_times.push_back(stroke.time);
    g.age = bolt.age;
    g.distance = bolt.distance;
    g.flagged = bolt.in_cloud;
    glare = std::move(g);
  }
  post->exposure_hold = frame::holds_exposure(glare);
}

webgpu::CommandEncoder Renderer::State::submit_while_compiling(const gpu::GpuContext& context,
                                                               const webgpu::CommandEncoder& encoder) {
  const auto first = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
  const WGPUCommandBuffer raw_first = first.get();
  wgpuQueueSubmit(context.queue.get(), 1, &raw_first);
  unfinished->compiling->report_to(context.compile_progress);
  unfinished.reset();
  return frame_encoder(context);
}

void Renderer::State::encode_lighting(const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                                      const sky::SkyLighting& lighting, const webgpu::BindGroup& environment,
                                      std::uint32_t parity, memory::Scope& counted) {
  Targets& t = *targets;
  const std::uint32_t w = t.key.render_width;
  const std::uint32_t h = t.key.render_height;
  if (scene.light_count > 0) lighting::encode_light_tiles(light_tiles, encoder, t.tiles.group, environment, w, h);
  if (lighting.stars > 0.0f && !deferred.milky_way_baked) {
    // The first sky with stars: the Milky Way's map in place of its stand-in.
    counted.move_to("lighting", "milky way");
    lighting::make_milky_way(deferred, context);
    bake_cache::store_pending(context);
    t.deferred = lighting::create_deferred_bind_groups(context, deferred, deferred_inputs(t));
    counted.move_to("frame");
  }
  lighting::encode_deferred(deferred, encoder, t.deferred[parity], environment, w, h);
}

void Renderer::State::encode_water(const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                                   glm::vec3 camera_position, const webgpu::BindGroup& environment) {
  const Targets& t = *targets;
  // The water reads the closest-depth pyramid's level 0 as the scene's depth
  // where the device lacks a seventeenth sampled texture. Screen GI does not
  // build its pyramid yet, so the scene depth itself stands in for it (its
  // level 0 is that depth); screen GI's pyramid takes its place once built.
  const ocean::surface::SceneViews scene_views{t.hdr.view.get(),
                                               t.gbuffer.depth.view.get(),
                                               t.gbuffer.motion.view.get(),
                                               t.gbuffer.depth.view.get(),
                                               t.gbuffer.normal.view.get(),
                                               t.key.render_width,
                                               t.key.render_height};
  if (ocean && surface && t.water) {
    ocean::surface::update_patches(*surface, context, camera_position, sea_level, ocean->current, *ocean, wind.now);
    ocean::surface::encode(*surface, context, encoder, frame, environment, *ocean, shadows, scene_views, *t.water);
  } else if (pond_pass && t.water) {
    const auto wind_words = wind::pack(wind.now);
    objects::write(context, pond_pass->uniform, wind_words, ocean::pond::WIND_OFFSET);
    const std::uint32_t rays = std::max(settings.pond_rays, 1u);
    objects::write(context, pond_pass->uniform, rays, ocean::pond::RAYS_OFFSET);
    if (pond_host) {
      pond_host->wind = wind_words;
      pond_host->count[1] = rays;
    }
    ocean::pond::encode(*pond_pass, context, encoder, scene_views, *t.water, shadows, environment);
  }
}

post::PostFrame Renderer::State::post_frame(const sky::SkyLighting& lighting, std::uint32_t frame_index,
                                            float dt) const {
  post::PostFrame f;
  f.parity = frame_index % 2;
  f.frame_counter = frame_index;
  f.frame_seconds = dt;
  // The daylight figure as the uniform carries it: the light's own
  // illuminance when no separate daylight figure is given.
  f.illuminance_scale = uniform.daylight_illuminance;
  f.dimness = frame::dimness(lighting);
  f.debug_passthrough = frame::debug_passthrough(settings.debug_view);
  return f;
}

void Renderer::State::copy_read_backs(const webgpu::CommandEncoder& encoder, bool cascades_drawn) {
  vg::culling::read_stats(main_cull);
  if (!cascades_drawn) vg::culling::read_stats(aux_cull);
  vg::culling::copy_stats(main_cull, encoder);
  particles::read_stats(particles, encoder);
  if (!streaming.requests_awaiting_take) {
    streaming.clear_requests = streaming::feedback::read_back(streaming.feedback, encoder);
  }
}

void Renderer::State::submit(const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder) {
  const webgpu::CommandBuffer commands =
      webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
  WGPUCommandBuffer raw = commands.get();
  wgpuQueueSubmit(context.queue.get(), 1, &raw);
  vg::culling::request_stats(main_cull);
  vg::culling::request_stats(aux_cull);
  pick::request_map(picker);
  streaming::feedback::request_map(streaming.feedback);
  particles::request_stats_map(particles);
  profiler->request_map();
  clear_timing->request_map();
  context.poll();
}

// ---- The frame

void Renderer::render_frame(const gpu::GpuContext& context, const Camera& camera, const sky::SkyLighting& lighting,
                            const webgpu::TextureView& output, std::uint32_t output_width,
                            std::uint32_t output_height, float dt, const LastPass& last_pass) {
  State& s = *state_;
  const RenderSettings& settings = s.settings;
  const frame::FrameSteps steps = frame::frame_steps(dt);
  s.frame_seconds = steps.frame_seconds;

  // Ahead of the encoder: targets, the host steps, the uniform and the views.
  const glm::uvec2 size = s.settle_targets(context, output_width, output_height);
  const std::uint32_t w = size.x;
  const std::uint32_t h = size.y;
  Targets& t = *s.targets;
  s.history.advance(dt);
  const clouds::WeatherPreset weather = s.clouds.weather.current;
  memory::Scope counted(context, "particles", "pool");
  particles::step_frame(s.particles, context, camera, steps.clamped, s.particle_settings(weather));
  counted.move_to("frame");
  s.take_changes(context, dt);
  const std::uint32_t frame_index = s.history.frame_index();
  const std::uint32_t parity = frame_index % 2;
  const frame::CameraMatrices matrices = s.write_uniform_and_views(context, camera, lighting, size, dt);
  const AuxViews aux = s.plan_aux_views(context, camera, lighting, size, matrices, dt);

  // The passes, in one encoder; each group opens its timing section.
  webgpu::CommandEncoder encoder = frame_encoder(context);
  textures::upload(s.streaming, context, s.scene, encoder);
  profiler::GpuProfiler& timing = *s.profiler;
  const webgpu::BindGroup& environment = s.environment[0];
  const webgpu::BindGroup& cloud_environment = s.environment[1];
  clear_visibility(*s.clear_timing, encoder, t.visibility);

  timing.mark(encoder, 0);  // sky
  sky::dispatch_luts(s.sky, context, encoder, lighting.sun_direction, camera.position.y);

  timing.mark(encoder, 1);  // clouds, with the lightning that lights them
  s.step_lightning(camera, lighting, weather, steps.clamped);
  clouds::encode_frame_maps(s.clouds, context, encoder, cloud_environment, dt, camera.position, lighting);

  timing.mark(encoder, 2);  // ocean
  if (s.ocean) ocean::spectrum::encode_frame(*s.ocean, context, encoder, weather, dt, settings.ocean_fft_size);

  timing.mark(encoder, 3);  // wind and rain
  wind::encode_frame(s.wind, s.wind_field ? &*s.wind_field : nullptr, context, encoder, weather, steps.clamped,
                     frame::wind_field_origin(camera.position.x, camera.position.z),
                     {settings.sway_fade[0], settings.sway_fade[1]});
  counted.move_to("rain", "surfaces");
  const bool rain_cover = rain::prepare_frame(
      s.rain, context, s.slots, vg::SLOT_RAIN, camera.position, s.wind, weather,
      rain::RainDetail{settings.rain_detail.scale, settings.rain_detail.sizes, settings.rain_detail.spacing},
      steps.clamped, settings.aux_lod_scale, s.frame_seconds);
  counted.move_to("frame");

  timing.mark(encoder, 4);  // shadows
  shadow::encode_frame_cascades(s.shadows, encoder, s.raster, s.cull, s.aux_scene_group, s.bindings, s.aux_cull,
                                s.aux_raster_groups, vg::SLOT_FIRST_CASCADE, vg::SLOT_FIRST_MOVING, aux.cascades);
  if (s.surface && aux.seabed) {
    shadow::encode_seabed(s.surface->seabed, encoder, s.raster, s.cull, s.aux_scene_group, s.bindings, s.aux_cull,
                          s.aux_raster_groups, vg::SLOT_SEABED);
  }

  timing.mark(encoder, 5);  // wet line
  if (s.ocean && s.surface) ocean::waterline::encode(s.waterline, context, encoder, *s.surface, s.ocean->waves);

  timing.mark(encoder, 6);  // rain cover, rain light and the GI volume (which marks 7 to 12)
  if (rain_cover) {
    rain::encode_cover(s.rain, encoder, s.raster, s.cull, s.aux_scene_group, s.bindings, s.aux_cull,
                       s.aux_raster_groups, vg::SLOT_RAIN);
  }
  counted.move_to("rain", "light");
  rain::encode_light(s.rain, context, encoder, environment, s.shadows, s.scene);
  counted.move_to("frame");
  gi::volume::encode(s.gi_volume, encoder, s.cull, s.aux_scene_group, s.scene, s.bindings, s.aux_cull, environment,
                     s.light_shadows, timing.enabled() ? &timing : nullptr, vg::SLOT_FIRST_GI, aux.gi);

  // Marks 13 to 16: the main view's two culling phases.
  vg::raster::draw_main_view(s.cull, s.raster, encoder, t.main_scene_group, s.bindings, s.main_cull,
                             t.main_raster_groups, t.visibility, t.hzb, timing);

  // A first start, whose resolve and later passes may still be compiling on
  // helpers: the frame's work so far runs while they finish.
  if (s.unfinished) encoder = s.submit_while_compiling(context, encoder);

  timing.mark(encoder, 17);  // resolve and picking
  // Water on surfaces and the debug views, from the first frame that needs them.
  vg::resolve::encode_frame(s.resolve, context, encoder,
                            vg::resolve::Variant{static_cast<bool>(s.ocean) || s.rain.active(), settings.debug_view != 0},
                            t.resolve, s.waterline.resolve_group(), s.rain.surface_group, w, h);
  pick::encode(s.picker, context, encoder, t.visibility.depth, t.visibility.ids, s.main_cull.visible, w, h);

  timing.mark(encoder, 18);  // clouds on screen
  clouds::encode_screen(s.clouds, encoder, t.clouds, cloud_environment, parity);

  timing.mark(encoder, 19);  // screen GI
  gi::screen::encode(s.gi_screen, encoder, t.gi, environment, parity);

  timing.mark(encoder, 20);  // lighting
  s.encode_lighting(context, encoder, lighting, environment, parity, counted);

  timing.mark(encoder, 21);  // water
  s.encode_water(context, encoder, camera.position, environment);

  timing.mark(encoder, 22);  // particles
  particles::encode_frame(s.particles, encoder, environment, t.particles, s.waterline.resolve_group());

  timing.mark(encoder, 23);  // cards and the particles drawn
  const frame::DrawChoices draws =
      frame::draw_choices(settings.debug_view, s.scene.cards.has_value(), s.rain.has_draws(), s.rain.has_targets(),
                          s.lightning.bolt.has_value());
  if (draws.cards) {
    vg::cards::draw(*s.scene.cards, context, encoder, t.color().view, t.depth().view, s.frame, camera.position);
  }
  particles::encode_draw(s.particles, encoder, {t.color().view.get(), t.depth().view.get(), t.motion().view.get()},
                         t.particles, draws.particle_debug);

  timing.mark(encoder, 24);  // rain drops and the bolt
  if (draws.rain) {
    rain::encode_draw(s.rain, context, encoder, s.frame, t.color().view, t.particles.reactive.view, t.depth().view);
    s.particles.mask_marked = true;
  }
  if (draws.bolt) {
    counted.move_to("lightning");
    lightning::encode(s.bolt_pipelines, context, encoder, s.frame, s.lightning, t.color().view, t.depth().view);
    counted.move_to("frame");
  }

  timing.mark(encoder, 25);  // post-processing into the output
  post::encode(*s.post, context, encoder, t.post, output, s.post_frame(lighting, frame_index, dt));
  if (last_pass) last_pass(encoder, output);

  timing.mark(encoder, profiler::END_SECTION);
  timing.resolve(encoder);
  s.copy_read_backs(encoder, aux.cascades.any_drawn());
  // One submission, the mappings, one poll.
  s.submit(context, encoder);
  s.history.finish(matrices);
}

bool Renderer::compiling() const { return state_->unfinished.has_value(); }

RenderStats Renderer::stats() const {
  // Read-backs whose mapping completed since the last frame are taken now:
  // the figures are the newest that have arrived.
  vg::culling::read_stats(state_->main_cull);
  vg::culling::read_stats(state_->aux_cull);
  const State& s = *state_;
  RenderStats r;
  r.streaming = s.streaming.stats();
  r.source_triangles = s.source_triangles;
  r.unique_triangles = s.unique_triangles;
  const particles::ParticleStats p = particles::stats(s.particles);
  r.particles_spawned = p.spawned;
  r.particles_dropped = p.dropped;
  r.particles_alive = p.alive;
  r.particle_emitters = p.emitters;
  r.particle_slots_reserved = p.reserved;
  r.particle_slots_total = p.pool;
  const vg::culling::CullStats& main = s.main_cull.stats;
  r.main_clusters = main.clusters;
  r.main_software_clusters = main.software;
  r.main_triangles = main.triangles;
  r.main_dropped = main.dropped;
  r.instances = s.scene.instance_count;
  const vg::culling::CullStats& aux = s.aux_cull.stats;
  r.cascade_clusters = aux.clusters;
  r.cascade_triangles = aux.triangles;
  r.cascade_software_clusters = aux.software;
  r.cascade_specks = aux.specks;
  r.cascade_dropped = aux.dropped;
  return r;
}

// ---------------------------------------------------------- between frames

void Renderer::overwrite_page(std::uint32_t page, std::uint32_t offset, std::vector<std::uint8_t> bytes) {
  state_->overwrites.push_back(PageOverwrite{page, offset, std::move(bytes)});
}
void Renderer::change_material(std::uint32_t index, const vg::Material& material) {
  state_->material_changes.push_back(MaterialChange{index, material});
}
void Renderer::set_lamp(const std::optional<Lamp>& lamp) { state_->lamp = lamp; }
void Renderer::request_ocean(const OceanRequest& request) { state_->ocean_request = request; }
const OceanRequest& Renderer::ocean_request() const { return state_->ocean_request; }
void Renderer::set_sea_level(float level) { state_->sea_level = level; }
void Renderer::set_debug_view(std::uint32_t view) { state_->settings.debug_view = view; }
void Renderer::set_render_scale(float scale) { state_->settings.render_scale = scale; }
void Renderer::request_pick(float x, float y) { state_->picker.request = std::pair(x, y); }
std::optional<pick::Picked> Renderer::take_pick() { return pick::take(state_->picker); }
float Renderer::sea_level() const { return state_->sea_level; }

const RenderSettings& Renderer::settings() const { return state_->settings; }
const scene::GpuScene& Renderer::gpu_scene() const { return state_->scene; }
scene::GpuScene& Renderer::gpu_scene() { return state_->scene; }
streaming::Streaming& Renderer::streaming() { return state_->streaming; }
const streaming::Streaming& Renderer::streaming() const { return state_->streaming; }
const FrameUniform& Renderer::frame_uniform() const { return state_->uniform; }
std::uint32_t Renderer::frame_index() const { return state_->history.frame_index(); }
float Renderer::time() const { return state_->history.time(); }
std::uint32_t Renderer::targets_generation() const { return state_->targets_generation; }

bool Renderer::has_targets() const { return state_->targets.has_value(); }

void Renderer::release_targets(const gpu::GpuContext& context) { state_->release_targets(context); }
bool Renderer::has_ocean() const { return state_->ocean.has_value(); }
bool Renderer::has_wind_field() const { return state_->wind_field.has_value(); }
bool Renderer::has_pond_state() const { return state_->pond_pass.has_value(); }
frame::WaterKind Renderer::target_water() const {
  return state_->targets ? state_->targets->key.water : frame::WaterKind::None;
}
std::optional<ocean::pond::PondUniform> Renderer::pond_uniform() const { return state_->pond_host; }
const webgpu::Buffer& Renderer::frame_buffer() const { return state_->frame; }
const webgpu::Buffer& Renderer::view_slots() const { return state_->slots.buffer(); }

clouds::WeatherState& Renderer::weather() { return state_->clouds.weather; }
rain::RainState& Renderer::rain_state() { return state_->rain.state; }
const rain::RainPasses& Renderer::rain_passes() const { return state_->rain; }
const wind::WindState& Renderer::wind_state() const { return state_->wind; }
particles::ParticleSystem& Renderer::particle_system() { return state_->particles; }
const lightning::BoltPipelines& Renderer::bolt_pipelines() const { return state_->bolt_pipelines; }
lightning::LightningState& Renderer::lightning() { return state_->lightning; }
const profiler::GpuProfiler& Renderer::profiler() const { return *state_->profiler; }
profiler::GpuProfiler& Renderer::profiler() { return *state_->profiler; }

std::optional<float> Renderer::visibility_clear_ms() const {
  const profiler::GpuProfiler& timing = *state_->clear_timing;
  if (timing.state() != profiler::GpuProfiler::TimingsValid) return std::nullopt;
  return timing.timings()[0];
}

}  // namespace tarnwick::render
