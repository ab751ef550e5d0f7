/*
 * Drives a whole frame: it settles targets and water, applies queued changes, writes the uniform
 * and the views, and encodes the passes in order before submitting and asking for the read-backs.
 * Data that must outlive a frame sits in the State record, and the stages share it through
 * render_frame. Setters between frames mostly change settings or queue requests, which the next
 * frame takes up. Timing marks rise through the frame, and statistics reach the CPU in later
 * frames, once their buffers are mapped.
 */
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

// A null handle counts as zero bytes, so totals can include buffers that were not created.
std::uint64_t size_of(const webgpu::Buffer& buffer) { return buffer ? wgpuBufferGetSize(buffer.get()) : 0; }

}  // namespace

// ---------------------------------------------------------------- state
// (The record itself is in renderer_state.h.)

// What the auxiliary views draw this frame.
struct AuxViews {
  // Besides the cascades to draw, this decides whether the GI volume is asked to hold and how the
  // auxiliary statistics are read.
  shadow::ShadowUpdate cascades;
  gi::volume::GiVolumePlan gi;
  // Stays false when there is no ocean surface.
  bool seabed = false;
};

namespace {

// A frame normally records into one of these; a first start that is still compiling needs a second
// after submitting the first.
webgpu::CommandEncoder frame_encoder(const gpu::GpuContext& context) {
  WGPUCommandEncoderDescriptor desc = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
  desc.label = webgpu::view("frame");
  return webgpu::CommandEncoder::adopt(wgpuDeviceCreateCommandEncoder(context.device.get(), &desc));
}

// The main view's visibility buffer cleared, in a timing of its own ahead of
// the frame's sections: nothing before the main view's culls reads it.
void clear_visibility(profiler::GpuProfiler& clear_timing, const webgpu::CommandEncoder& encoder,
                      const vg::raster::VisibilityBuffer& visibility) {
  // Marks 0 and END_SECTION put the whole clear into section 0, which is the one
  // visibility_clear_ms reads.
  clear_timing.mark(encoder, 0);
  vg::raster::clear_depth(encoder, visibility);
  clear_timing.mark(encoder, profiler::END_SECTION);
  clear_timing.resolve(encoder);
}

}  // namespace

Renderer::Renderer(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined in this source, where renderer_state.h makes State
// complete; unique_ptr needs the complete type to delete it.
Renderer::Renderer(Renderer&&) noexcept = default;
Renderer& Renderer::operator=(Renderer&&) noexcept = default;
Renderer::~Renderer() = default;

// Gives an empty table when memory is not being tracked.
memory::MemoryTable Renderer::memory_table() const {
  return state_->memory ? state_->memory->table() : memory::MemoryTable{};
}

SceneMemory Renderer::scene_memory() const {
  const scene::GpuScene& g = state_->scene;
  SceneMemory memory;
  memory.records = size_of(g.clusters) + (g.clusters_more ? size_of(*g.clusters_more) : 0) + size_of(g.instances) +
                   size_of(g.nodes) + size_of(g.materials) + size_of(g.lights);
  // With a region plan the pages are spread over near, middle, optional far and spare pools.
  // Without one, pool_near alone is counted.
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
  // The exchange leaves a default request behind, so a set or remove is carried out once and not
  // again in the next frame.
  const OceanRequest request = std::exchange(ocean_request, OceanRequest{});
  memory::Scope counted(context, "ocean", "waves");
  if (request.kind == OceanRequest::Kind::Remove) {
    ocean.reset();
    context.memory->forget("ocean", "waves");
  } else if (request.kind == OceanRequest::Kind::Set) {
    // An existing ocean is changed in place and can blend over blend_seconds; a new one starts
    // directly at the preset.
    if (!ocean) {
      ocean.emplace(ocean::spectrum::make(context, request.preset, settings.ocean_fft_size));
    } else {
      ocean::spectrum::set_description(*ocean, request.preset, request.blend_seconds);
    }
  }
  counted.move_to("ocean", "surface");
  // The surface follows the ocean, so this comes after the request is handled. It is dropped with
  // the ocean, and rebuilt when the size setting no longer matches its cells.
  if (!ocean) {
    surface.reset();
    context.memory->forget("ocean", "surface");
  } else if (!surface || surface->cells != settings.ocean_surface_size) {
    surface.emplace(ocean::surface::build(context, environment_layout, raster, settings.ocean_surface_size));
  }
  // The full water line maps are made with the first ocean; removing the ocean here does not give
  // them up.
  if (ocean && !waterline.full_maps) {
    counted.move_to("water line", "maps");
    ocean::waterline::make_maps(waterline, context);
  }
}

void Renderer::State::settle_ponds(const gpu::GpuContext& context) {
  // Ocean and ponds are exclusive and the ocean wins, so settle_ocean has to run before this.
  if (ocean || ponds.empty()) {
    pond_gpu_reset(&context);
    return;
  }
  // An existing pass is kept as it is, so the pond uniform is built once for the life of that
  // pass.
  if (pond_pass) return;
  const memory::Scope counted(context, "ponds");
  pond_pass.emplace(ocean::pond::build(context, environment_layout));
  const ocean::OceanPreset optics = pond_optics ? *pond_optics : *ocean::OceanPreset::built_in("clear");
  // The host copy is kept because encode_water updates its wind and ray count, and pond_uniform()
  // returns it.
  pond_host = ocean::pond::uniform_of(ponds, optics);
  objects::write(context, pond_pass->uniform, *pond_host);
}

void Renderer::State::write_material(const gpu::GpuContext& context, const MaterialChange& change) {
  // The index is widened to 64 bits before multiplying, so a huge one cannot wrap into the buffer.
  // Index 2 gives the end of the third record.
  const std::uint64_t end = std::uint64_t{change.index} * gpu::MATERIAL_RECORD_SIZE + gpu::MATERIAL_RECORD_SIZE;
  // A change is dropped when its record would end past the buffer or when the new material names a
  // texture layer.
  if (size_of(scene.materials) < end || change.material.texture_layer >= 0) {
    log::warn(RENDERER_LOG_TARGET, "material {} could not be changed: it has a texture, or there is none such",
              change.index);
    return;
  }
  objects::write(context, scene.materials, change.material, end - gpu::MATERIAL_RECORD_SIZE);
}

void Renderer::State::apply_pending(const gpu::GpuContext& context) {
  // The queue is emptied before the loop. An overwrite that fails is logged and dropped, not tried
  // again in a later frame.
  for (const PageOverwrite& o : std::exchange(overwrites, {})) {
    if (!streaming.overwrite_page(context, scene, o.page, o.offset, o.bytes)) {
      log::warn(RENDERER_LOG_TARGET, "page {} could not be written over at {}: it is not installed, or is shorter",
                o.page, o.offset);
    }
  }
  // Materials go after the page overwrites, whatever order the two kinds were queued in.
  for (const MaterialChange& change : std::exchange(material_changes, {})) write_material(context, change);
}

// ---- The frame's stages that work on the renderer's own state across
// passes (its targets, the ocean or ponds, queued changes, the read-backs):
// each is named in render_frame at its place in the order.

glm::uvec2 Renderer::State::settle_targets(const gpu::GpuContext& context, std::uint32_t output_width,
                                           std::uint32_t output_height) {
  const glm::uvec2 size = frame::render_size(output_width, output_height, settings.render_scale);
  // Water is settled before the key is built, because the kind of water is part of the key that
  // decides whether new targets are needed.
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

// Without an ocean the particles are given a sea level of 0, whatever level is stored.
particles::FrameSettings Renderer::State::particle_settings(const clouds::WeatherPreset& weather) const {
  return particles::FrameSettings{settings.particle_capacity, settings.particle_tuning, settings.particle_scale,
                                  frame::particle_wind(weather.wind_speed, weather.wind_from),
                                  ocean ? sea_level : 0.0f};
}

void Renderer::State::take_changes(const gpu::GpuContext& context, float dt) {
  // Queued writes go first, then streaming, then moved instances. The flags that streaming and
  // motion leave behind decide below which cached views are out of date.
  apply_pending(context);
  streaming.update(context, scene, dt);
  const motion::MotionChanges moved = scene.motion.upload(context, scene.instances, &scene.skin);
  const frame::Invalidation invalid = frame::take_invalidation(
      streaming.kept_views_changed, streaming.frames_since_refresh, moved.static_changed, moved.gi_changed);
  if (invalid.cascades) {
    shadows.redraw.fill(true);
    // Filling redraw marks the cascades as out of date; this further flag asks for them all to be
    // redrawn at once.
    if (invalid.fifth) shadows.redraw_all_now = true;
    if (surface) surface->seabed.redraw = true;
    // rain::prepare runs later in the same frame, so the cover is redrawn over the changed scene
    // without a frame's delay when rain is active.
    rain.stale = true;
  }
  if (invalid.gi_volume) gi::volume::invalidate(gi_volume.state);
}

// Fills the frame uniform and the main view's slot from one set of matrices. The caller passes the
// same matrices to the auxiliary views and at the end to the history, so they have to stay
// unchanged through the frame.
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
  // Without an ocean the input keeps its default instead of the stored level.
  if (ocean) inputs.sea_level = sea_level;
  inputs.lamp = lamp;
  // The uniform is kept on the host as well; post_frame reads its daylight figure and
  // frame_uniform() returns it.
  uniform = frame::fill_uniform(camera, size.x, size.y, matrices, history.previous_view_proj(), lighting, inputs);
  objects::write(context, frame, uniform);
  const vg::hzb::Hzb& pyramid = targets->hzb;
  const glm::vec2 hzb_size(static_cast<float>(pyramid.shape.width), static_cast<float>(pyramid.shape.height));
  // Takes the depth pyramid's size from the targets, so settle_targets must have run for this
  // frame.
  vg::main_view_fill(context.queue, slots,
                     frame::main_view_input(camera, matrices, size.x, size.y, frame_index, settings.lod_threshold,
                                            settings.prefetch_radius, hzb_size),
                     history.views());
  return matrices;
}

// Decides what the shadows, the GI volume and the seabed view will draw and writes their view
// slots through the queue. The passes recorded later read those slots, so this has to come before
// the submission.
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
  // Set between the two updates on purpose of order: the cascades must be planned first, and the
  // GI volume's update sees the request in the same frame.
  gi_volume.state.hold_request = aux.cascades.any_drawn();
  aux.gi = gi::volume::update(gi_volume, context, slots, vg::SLOT_FIRST_GI, camera.position);
  // Called with or without an ocean; the last argument tells it whether there is a surface to
  // follow.
  ocean::waterline::write_params(waterline, context, camera.position, dt, ocean && surface);
  if (surface) {
    aux.seabed = shadow::update_seabed_view(surface->seabed, context, slots, vg::SLOT_SEABED, camera.position, sea_level,
                                            settings.aux_lod_scale);
  }
  return aux;
}

// Advances the storm, then hands its light to the clouds and its glare to the exposure. It has to
// run before the cloud maps are encoded, or the flash would reach them a frame late.
void Renderer::State::step_lightning(const Camera& camera, const sky::SkyLighting& lighting,
                                     const clouds::WeatherPreset& weather, float seconds) {
  const glm::vec3 forward = frame::camera_forward(camera.yaw, camera.pitch);
  lightning::update(lightning, weather, camera.position, forward, seconds);
  if (const auto flash = lightning::flash(lightning, camera.position)) {
    clouds.flash = glm::vec4(flash->direction, frame::limited_flash(flash->illuminance, lighting, weather.coverage));
  } else {
    // Cleared explicitly, since the clouds would otherwise stay lit by the last flash.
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
  // Set whether or not there is a bolt, so a hold from an earlier strike is judged again rather
  // than left standing.
  post->exposure_hold = frame::holds_exposure(glare);
}

// Ends the first encoder and returns a new one for the rest of the frame. A finished encoder
// cannot record any more, so the caller must replace its own with the result.
webgpu::CommandEncoder Renderer::State::submit_while_compiling(const gpu::GpuContext& context,
                                                               const webgpu::CommandEncoder& encoder) {
  const auto first = webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
  const WGPUCommandBuffer raw_first = first.get();
  // Both halves go to the same queue, so this work is ordered ahead of the passes submitted later.
  wgpuQueueSubmit(context.queue.get(), 1, &raw_first);
  unfinished->compiling->report_to(context.compile_progress);
  // With this reset compiling() turns false, and later frames go out in one submission.
  unfinished.reset();
  return frame_encoder(context);
}

void Renderer::State::encode_lighting(const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                                      const sky::SkyLighting& lighting, const webgpu::BindGroup& environment,
                                      std::uint32_t parity, memory::Scope& counted) {
  Targets& t = *targets;
  const std::uint32_t w = t.key.render_width;
  const std::uint32_t h = t.key.render_height;
  // With no lights in the scene the tile pass is skipped.
  if (scene.light_count > 0) lighting::encode_light_tiles(light_tiles, encoder, t.tiles.group, environment, w, h);
  // The bake waits for the first sky with stars, so scenes that stay in daylight do not pay for
  // it.
  if (lighting.stars > 0.0f && !deferred.milky_way_baked) {
    // The first sky with stars: the Milky Way's map in place of its stand-in.
    counted.move_to("lighting", "milky way");
    lighting::make_milky_way(deferred, context);
    bake_cache::store_pending(context);
    t.deferred = lighting::create_deferred_bind_groups(context, deferred, deferred_inputs(t));
    counted.move_to("frame");
  }
  // Parity picks between two bind groups, which alternate from frame to frame.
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
  // The ocean is tried first and the ponds only without it, the same precedence as in
  // settle_ponds. Either needs the water targets.
  if (ocean && surface && t.water) {
    ocean::surface::update_patches(*surface, context, camera_position, sea_level, ocean->current, *ocean, wind.now);
    ocean::surface::encode(*surface, context, encoder, frame, environment, *ocean, shadows, scene_views, *t.water);
  } else if (pond_pass && t.water) {
    const auto wind_words = wind::pack(wind.now);
    // Writes the wind and the ray count at their own offsets and leaves the rest of the pond
    // uniform as it was built.
    objects::write(context, pond_pass->uniform, wind_words, ocean::pond::WIND_OFFSET);
    // A setting of 0 is raised to one ray.
    const std::uint32_t rays = std::max(settings.pond_rays, 1u);
    objects::write(context, pond_pass->uniform, rays, ocean::pond::RAYS_OFFSET);
    // Mirrors the two writes, so the copy that pond_uniform() returns agrees with the buffer.
    if (pond_host) {
      pond_host->wind = wind_words;
      pond_host->count[1] = rays;
    }
    ocean::pond::encode(*pond_pass, context, encoder, scene_views, *t.water, shadows, environment);
  }
}

// Gathers the inputs of post-processing. It reads the stored uniform, so write_uniform_and_views
// must have run earlier in the same frame.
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
  // Figures that have arrived are taken before this frame's copy is recorded.
  vg::culling::read_stats(main_cull);
  if (!cascades_drawn) vg::culling::read_stats(aux_cull);
  vg::culling::copy_stats(main_cull, encoder);
  particles::read_stats(particles, encoder);
  // No new read-back is recorded while earlier requests still wait to be taken by the streaming.
  if (!streaming.requests_awaiting_take) {
    streaming.clear_requests = streaming::feedback::read_back(streaming.feedback, encoder);
  }
}

// Finishes the frame's commands, submits them, and asks for the read-back maps.
void Renderer::State::submit(const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder) {
  const webgpu::CommandBuffer commands =
      webgpu::CommandBuffer::adopt(wgpuCommandEncoderFinish(encoder.get(), nullptr));
  WGPUCommandBuffer raw = commands.get();
  wgpuQueueSubmit(context.queue.get(), 1, &raw);
  // The map requests follow the submission because a buffer with a map pending may not be used by
  // submitted commands; asking earlier would spoil the copies into it.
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
  // Particles, lightning, wind and rain advance by the clamped step. Streaming, clouds, ocean and
  // post-processing are given dt itself.
  const frame::FrameSteps steps = frame::frame_steps(dt);
  s.frame_seconds = steps.frame_seconds;

  // Ahead of the encoder: targets, the host steps, the uniform and the views.
  const glm::uvec2 size = s.settle_targets(context, output_width, output_height);
  const std::uint32_t w = size.x;
  const std::uint32_t h = size.y;
  // Taken after settle_targets, which may have replaced the targets; a reference from before could
  // dangle.
  Targets& t = *s.targets;
  // The history advances before the frame index is read, so the uniform, the parity and
  // post-processing agree on one index.
  s.history.advance(dt);
  // A copy, so the later stages of this frame see one weather even if the cloud state changes
  // under them.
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
  // Recorded ahead of the passes, so textures that arrived for this frame are in place before
  // anything samples them.
  textures::upload(s.streaming, context, s.scene, encoder);
  profiler::GpuProfiler& timing = *s.profiler;
  // Two environment groups are in use: index 1 goes to the cloud passes and index 0 to the others
  // that take an environment.
  const webgpu::BindGroup& environment = s.environment[0];
  const webgpu::BindGroup& cloud_environment = s.environment[1];
  clear_visibility(*s.clear_timing, encoder, t.visibility);

  timing.mark(encoder, 0);  // sky
  sky::dispatch_luts(s.sky, context, encoder, lighting.sun_direction, camera.position.y);

  timing.mark(encoder, 1);  // clouds, with the lightning that lights them
  s.step_lightning(camera, lighting, weather, steps.clamped);
  clouds::encode_frame_maps(s.clouds, context, encoder, cloud_environment, dt, camera.position, lighting);

  timing.mark(encoder, 2);  // ocean
  // The section's mark is written even without an ocean, so its time comes out near zero and the
  // numbering of later sections does not shift.
  if (s.ocean) ocean::spectrum::encode_frame(*s.ocean, context, encoder, weather, dt, settings.ocean_fft_size);

  timing.mark(encoder, 3);  // wind and rain
  // A null field pointer is passed when the renderer has no wind field.
  wind::encode_frame(s.wind, s.wind_field ? &*s.wind_field : nullptr, context, encoder, weather, steps.clamped,
                     frame::wind_field_origin(camera.position.x, camera.position.z),
                     {settings.sway_fade[0], settings.sway_fade[1]});
  counted.move_to("rain", "surfaces");
  // Follows the wind step, since rain reads the wind's current state. The result is kept until
  // section 6, where the cover is drawn.
  const bool rain_cover = rain::prepare_frame(
      s.rain, context, s.slots, vg::SLOT_RAIN, camera.position, s.wind, weather,
      rain::RainDetail{settings.rain_detail.scale, settings.rain_detail.sizes, settings.rain_detail.spacing},
      steps.clamped, settings.aux_lod_scale, s.frame_seconds);
  counted.move_to("frame");

  timing.mark(encoder, 4);  // shadows
  // The cascades, the seabed, the rain cover and the GI volume share one set of auxiliary culling
  // resources, so they are encoded one after another.
  shadow::encode_frame_cascades(s.shadows, encoder, s.raster, s.cull, s.aux_scene_group, s.bindings, s.aux_cull,
                                s.aux_raster_groups, vg::SLOT_FIRST_CASCADE, vg::SLOT_FIRST_MOVING, aux.cascades);
  if (s.surface && aux.seabed) {
    shadow::encode_seabed(s.surface->seabed, encoder, s.raster, s.cull, s.aux_scene_group, s.bindings, s.aux_cull,
                          s.aux_raster_groups, vg::SLOT_SEABED);
  }

  timing.mark(encoder, 5);  // wet line
  if (s.ocean && s.surface) ocean::waterline::encode(s.waterline, context, encoder, *s.surface, s.ocean->waves);

  timing.mark(encoder, 6);  // rain cover, rain light and the GI volume (which marks 7 to 12)
  // This must run when prepare_frame asked for it, because the request has already been cleared
  // there.
  if (rain_cover) {
    rain::encode_cover(s.rain, encoder, s.raster, s.cull, s.aux_scene_group, s.bindings, s.aux_cull,
                       s.aux_raster_groups, vg::SLOT_RAIN);
  }
  counted.move_to("rain", "light");
  // The rain light samples the sun's shadows, so it comes after the cascades are encoded.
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
  // Picking reads the main view's depth, ids and visible clusters, so it has to follow the two
  // culling phases.
  pick::encode(s.picker, context, encoder, t.visibility.depth, t.visibility.ids, s.main_cull.visible, w, h);

  timing.mark(encoder, 18);  // clouds on screen
  clouds::encode_screen(s.clouds, encoder, t.clouds, cloud_environment, parity);

  timing.mark(encoder, 19);  // screen GI
  gi::screen::encode(s.gi_screen, encoder, t.gi, environment, parity);

  timing.mark(encoder, 20);  // lighting
  // Lighting comes after the resolve and screen GI, and ahead of the water, which takes the lit
  // colour as one of its scene views.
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
    // The drops were drawn into the particles' reactive mask, so it counts as marked even when no
    // particle was drawn.
    s.particles.mask_marked = true;
  }
  if (draws.bolt) {
    counted.move_to("lightning");
    lightning::encode(s.bolt_pipelines, context, encoder, s.frame, s.lightning, t.color().view, t.depth().view);
    counted.move_to("frame");
  }

  timing.mark(encoder, 25);  // post-processing into the output
  post::encode(*s.post, context, encoder, t.post, output, s.post_frame(lighting, frame_index, dt));
  // The optional last pass draws over the finished output in the same encoder. It runs before the
  // end mark, so its time is counted in section 25.
  if (last_pass) last_pass(encoder, output);

  timing.mark(encoder, profiler::END_SECTION);
  // The queries can be resolved only after the end mark is written. The copy to staging is
  // recorded here too, ahead of the map request in submit.
  timing.resolve(encoder);
  s.copy_read_backs(encoder, aux.cascades.any_drawn());
  // One submission, the mappings, one poll.
  s.submit(context, encoder);
  // Done last, because this frame still needed the previous view projection; the matrices now
  // become the next frame's history.
  s.history.finish(matrices);
}

// True from a start with pipelines still compiling until the first frame has passed
// submit_while_compiling.
bool Renderer::compiling() const { return state_->unfinished.has_value(); }

RenderStats Renderer::stats() const {
  // Read-backs whose mapping completed since the last frame are taken now:
  // the figures are the newest that have arrived.
  vg::culling::read_stats(state_->main_cull);
  // A const method can update these records because constness does not extend through the state
  // pointer.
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
  // The cascade figures come from aux_cull, the record that the other auxiliary views share.
  r.cascade_clusters = aux.clusters;
  r.cascade_triangles = aux.triangles;
  r.cascade_software_clusters = aux.software;
  r.cascade_specks = aux.specks;
  r.cascade_dropped = aux.dropped;
  return r;
}

// ---------------------------------------------------------- between frames

void Renderer::overwrite_page(std::uint32_t page, std::uint32_t offset, std::vector<std::uint8_t> bytes) {
  // Takes the bytes by value and queues them; the next frame writes them in the order of the
  // calls. A page that is not installed by then gives a warning and no result here.
  state_->overwrites.push_back(PageOverwrite{page, offset, std::move(bytes)});
}
void Renderer::change_material(std::uint32_t index, const vg::Material& material) {
  // The material is copied into the queue, so the caller's object may change or go away before the
  // next frame. Several changes to one index apply in order and the last one stays.
  state_->material_changes.push_back(MaterialChange{index, material});
}
void Renderer::set_lamp(const std::optional<Lamp>& lamp) { state_->lamp = lamp; }
// There is room for one request: a second call before the next frame replaces the first.
void Renderer::request_ocean(const OceanRequest& request) { state_->ocean_request = request; }
// Shows the request still waiting; once a frame has taken it, this returns a default one.
const OceanRequest& Renderer::ocean_request() const { return state_->ocean_request; }
void Renderer::set_sea_level(float level) { state_->sea_level = level; }
void Renderer::set_debug_view(std::uint32_t view) { state_->settings.debug_view = view; }
// The next frame works out a new render size from this, and a changed size enters the key that
// decides whether the targets are rebuilt.
void Renderer::set_render_scale(float scale) { state_->settings.render_scale = scale; }
// A new pick replaces one that has not been taken up yet.
void Renderer::request_pick(float x, float y) { state_->picker.request = std::pair(x, y); }
std::optional<pick::Picked> Renderer::take_pick() { return pick::take(state_->picker); }
float Renderer::sea_level() const { return state_->sea_level; }

const RenderSettings& Renderer::settings() const { return state_->settings; }
const scene::GpuScene& Renderer::gpu_scene() const { return state_->scene; }
scene::GpuScene& Renderer::gpu_scene() { return state_->scene; }
streaming::Streaming& Renderer::streaming() { return state_->streaming; }
const streaming::Streaming& Renderer::streaming() const { return state_->streaming; }
// Holds the values of the last frame that was encoded, not of settings changed since.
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
  // Reports the water the current targets were built for, which can differ from has_ocean() until
  // the next frame settles them.
  return state_->targets ? state_->targets->key.water : frame::WaterKind::None;
}
// Empty until ponds have been built; otherwise a copy of the values last written to the pond
// uniform.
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
  // Gives no value before the first timing has arrived, or where timestamps are not available.
  if (timing.state() != profiler::GpuProfiler::TimingsValid) return std::nullopt;
  return timing.timings()[0];
}

}  // namespace tarnwick::render
