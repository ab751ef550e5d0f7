/*
 * Steps the state of the rain on the CPU and encodes its GPU work: a depth view from above, a map
 * computed from it, light volumes, ripples and instanced drops. prepare_frame comes first; it
 * advances wetness, writes the uniforms and sets the instance counts, and when it returns true
 * encode_cover must follow so that the map matches the new view. encode_light makes the volumes
 * that encode_draw needs. The full pipelines and textures can wait until rain is first active,
 * with 1 x 1 textures standing in so that surface shading has something to bind.
 */
#include "tarnwick/render/rain/mod.h"

#include <glm/geometric.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

#include "gpu_objects.h"
#include "layout_entries.h"
#include "tarnwick/base/fatal.h"
#include "tarnwick/render/shaders.h"
#include "tarnwick/render/shadow/mod.h"

namespace tarnwick::render::rain {

namespace {

constexpr float COVER_HALF = 0.5f * MAP_TEXELS * MAP_TEXEL_METRES;  // 64 m
constexpr float COVER_PIXELS_PER_METRE = 1.0f / MAP_TEXEL_METRES;
// Instance kinds 0 to 2 are the rings; kinds 3 and 4 are the splashes and the drips.
constexpr std::uint32_t RINGS = 3;
// The visible drops of the heaviest rain (40 mm/h) a cubic metre.
constexpr float DOWNPOUR_DROPS = 639.9279f;
// Time is wrapped here before it becomes a float. Just under 100000 a float still resolves about
// 0.008 s; an unwrapped clock would grow steadily coarser.
constexpr float SECONDS_WRAP = 100000.0f;

// The three terms are not negative, so the sum is zero only when it is neither raining nor wet,
// and update_wetness can use it to restart the clock.
float sum_of(const RainState& s) { return s.rate + s.wetness + s.puddles; }

// Marshall and Palmer's slope of the drop sizes, per millimetre.
float slope_of(float rate, float least) { return 4.1f * std::pow(std::max(rate, least), -0.21f); }

webgpu::ComputePipeline compute(const gpu::GpuContext& context, std::string_view label, std::string_view path,
                                std::span<const WGPUBindGroupLayout> layouts) {
  const webgpu::ShaderModule module = shaders::module(context.device, path);
  return gpu::compute_pipeline(context, label, module, "main", layouts);
}

// Depth only, from the hardware rasteriser's depth vertex shader: the
// highest surface over each texel wins.
webgpu::RenderPipeline cover_pipeline(const gpu::GpuContext& context, const webgpu::BindGroupLayout& raster_layout,
                                      const webgpu::ShaderModule& depth_module) {
  const std::array<WGPUBindGroupLayout, 1> layouts = {raster_layout.get()};
  const webgpu::PipelineLayout layout = objects::pipeline_layout(context, "rain cover", layouts);
  WGPUDepthStencilState depth = WGPU_DEPTH_STENCIL_STATE_INIT;
  depth.format = WGPUTextureFormat_Depth32Float;
  depth.depthWriteEnabled = WGPUOptionalBool_True;
  depth.depthCompare = WGPUCompareFunction_Less;
  WGPURenderPipelineDescriptor desc = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
  desc.label = webgpu::view("rain cover");
  desc.layout = layout.get();
  desc.vertex.module = depth_module.get();
  desc.vertex.entryPoint = webgpu::view("vs_depth");
  desc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  // Without culling a surface gives cover whichever way its triangles face.
  desc.primitive.cullMode = WGPUCullMode_None;
  // No fragment state is set, so the pipeline writes depth and nothing else.
  desc.depthStencil = &depth;
  desc.multisample.count = 1;
  return gpu::render_pipeline(context, desc, layouts);
}

// The drops over the HDR colour with premultiplied alpha, and into the
// reactive mask by maximum.
webgpu::RenderPipeline draw_pipeline(const gpu::GpuContext& context, const webgpu::BindGroupLayout& layout,
                                     WGPUTextureFormat color_format, WGPUTextureFormat reactive_format) {
  const std::array<WGPUBindGroupLayout, 1> layouts = {layout.get()};
  const webgpu::ShaderModule module = shaders::module(context.device, "rain/draw.wgsl");
  const std::array<objects::BlendedTarget, 2> targets = {
      objects::BlendedTarget{color_format,
                             objects::blend_of(WGPUBlendOperation_Add, WGPUBlendFactor_One,
                                               WGPUBlendFactor_OneMinusSrcAlpha)},
      objects::BlendedTarget{reactive_format,
                             objects::blend_of(WGPUBlendOperation_Max, WGPUBlendFactor_One, WGPUBlendFactor_One)}};
  return objects::blended_pipeline(context, "rain draw", layouts, module, targets);
}

// Storage use lets the light pass write the volume, and texture use lets the drawing sample it.
LightVolume light_volume(const gpu::GpuContext& context, std::string_view label, std::array<std::uint32_t, 3> cells) {
  LightVolume v;
  v.texture = objects::texture(context, label, {WGPUTextureDimension_3D, cells[0], cells[1], cells[2], 1}, LIGHT_FORMAT,
                               WGPUTextureUsage_StorageBinding | WGPUTextureUsage_TextureBinding);
  v.view = objects::view(v.texture, WGPUTextureViewDimension_3D);
  return v;
}

void run(const webgpu::ComputePassEncoder& pass, const webgpu::ComputePipeline& pipeline,
         const webgpu::BindGroup& group, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), x, y, z);
}

webgpu::ComputePassEncoder begin_compute(const webgpu::CommandEncoder& encoder, std::string_view label) {
  WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view(label);
  return webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
}

// The cover, the map and the ripple tile, whole or as 1 x 1 stand-ins.
void make_textures(RainPasses& r, const gpu::GpuContext& context, bool full) {
  const std::uint32_t map = full ? MAP_TEXELS : 1;
  const std::uint32_t ripples = full ? RIPPLE_TEXELS : 1;
  r.cover = objects::texture(context, "rain cover", {WGPUTextureDimension_2D, map, map, 1, 1},
                             WGPUTextureFormat_Depth32Float,
                             WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_TextureBinding);
  r.cover_view = objects::view(r.cover, WGPUTextureViewDimension_2D);
  r.map = gpu::storage_texture(context, "rain map", map, map, MAP_FORMAT);
  r.ripples = gpu::storage_texture(context, "rain ripples", ripples, ripples, RIPPLE_FORMAT);
}

// The groups that bind the cover, the map or the ripple tile.
void make_groups(RainPasses& r, const gpu::GpuContext& context) {
  // Bind groups keep the views they are made with, so this has to follow make_textures and the
  // creation of the layouts. Groups made earlier would still read the 1 x 1 textures.
  const std::array<gpu::Resource, 3> map_resources = {
      gpu::Resource::of(r.map_params), gpu::Resource::of(r.cover_view), gpu::Resource::of(r.map.view)};
  r.map_group = gpu::bind_group(context, "rain map", r.map_layout, map_resources);
  const std::array<gpu::Resource, 2> ripple_resources = {gpu::Resource::of(r.uniform),
                                                         gpu::Resource::of(r.ripples.view)};
  r.ripple_group = gpu::bind_group(context, "rain ripples", r.ripple_layout, ripple_resources);
  const std::array<gpu::Resource, 3> resources = {gpu::Resource::of(r.uniform), gpu::Resource::of(r.map.view),
                                                  gpu::Resource::of(r.ripples.view)};
  r.surface_group = gpu::bind_group(context, "rain on surfaces", r.surface_layout, resources);
}

}  // namespace

bool RainPasses::has_draws() const {
  return std::any_of(instance_counts.begin(), instance_counts.end(), [](std::uint32_t n) { return n > 0; });
}

// Stays true after the rain stops, until wetness and puddles have dried to exactly zero.
bool RainPasses::active() const { return state.rate > 0.0f || state.wetness > 0.0f || state.puddles > 0.0f; }

// Snaps the camera to multiples of COVER_CELL on all three axes, so the view stays equal to the
// cached one, and the cover need not be redrawn, until the camera is nearer to another multiple.
CoverView cover_view_for(glm::vec3 camera, float lod_threshold) {
  const float cx = COVER_CELL * std::round(camera.x / COVER_CELL);
  const float cz = COVER_CELL * std::round(camera.z / COVER_CELL);
  const float top = COVER_CELL * std::round(camera.y / COVER_CELL) + COVER_ABOVE;
  CoverView v;
  v.corner = {cx - COVER_HALF, cz - COVER_HALF};
  v.top = top;
  v.lod_threshold = lod_threshold;
  // Columns along +x, rows along +z, depth 0 at the top.
  glm::mat4 m(0.0f);
  // For a view centred on the origin, x from -64 to 64 m maps to -1 to 1, and z from -64 to 64 m
  // maps to 1 down to -1, so rows advance with z. Height top gives depth 0, and COVER_REACH below
  // it gives depth 1.
  m[0][0] = 1.0f / COVER_HALF;
  m[2][1] = -1.0f / COVER_HALF;
  m[1][2] = -1.0f / COVER_REACH;
  m[3][0] = -cx / COVER_HALF;
  m[3][1] = cz / COVER_HALF;
  m[3][2] = top / COVER_REACH;
  m[3][3] = 1.0f;
  v.view_proj = m;
  return v;
}

// Derives density, size and fall speed from a rain rate in millimetres an hour. Density is left at
// its default when there is no rain, but size and speed are still filled in.
Drops drops_for(float rate) {
  Drops d;
  if (rate > 0.0f) {
    const float slope = slope_of(rate, 0.001f);
    // Drops over 1 mm a cubic metre.
    const float n = 8000.0f / slope * std::exp(-slope);
    // At 40 mm/h the slope is about 1.89 and n about 639.9, so the density is 1. The clamp holds
    // heavier rates at that value.
    d.density = std::clamp(n / DOWNPOUR_DROPS, 0.0f, 1.0f);
  }
  // The mean size of the drops over 1 mm, and how fast they fall.
  const float millimetres = 1.0f + 1.0f / slope_of(rate, 0.1f);
  d.diameter = millimetres / 1000.0f;
  // At 40 mm/h the mean drop is about 1.53 mm and falls at about 5.5 m/s. With no rain the 0.1
  // floor gives about 1.15 mm and 4.5 m/s.
  d.speed = std::max(0.0f, 9.65f - 10.3f * std::exp(-0.6f * millimetres));
  return d;
}

// The order is the uniform, the map, then the ripples. The resource arrays in make_groups and
// build must keep the same order.
webgpu::BindGroupLayout surface_layout(const gpu::GpuContext& context) {
  return vg::LayoutEntries(WGPUShaderStage_Fragment | WGPUShaderStage_Compute)
      .uniform()
      .texture(WGPUTextureSampleType_UnfilterableFloat)
      .texture(WGPUTextureSampleType_Float)
      .finish(context, "rain on surfaces");
}

RainPasses build(const gpu::GpuContext& context, const vg::raster::RasterPipelines& raster,
                 const webgpu::BindGroupLayout& environment_layout, WGPUTextureFormat color_format,
                 WGPUTextureFormat reactive_format, bool ready, webgpu::BindGroupLayout surfaces) {
  RainPasses r;
  // make_ready returns at once when this is set, so it has to be false before the call below.
  r.ready = false;
  r.uniform = objects::uniform_of(context, "rain", r.host);
  r.map_params = objects::uniform_of(context, "rain map", MapParams{});
  // The map's placement for a camera at the origin, until it is drawn.
  const CoverView origin = cover_view_for(glm::vec3(0.0f), 0.0f);
  r.map_corner = origin.corner;
  r.map_top = origin.top;
  // These handles and formats are kept so that make_ready can run in a later frame without the
  // raster pipelines at hand.
  r.raster_layout = raster.raster_layout;
  r.depth_module = raster.hardware_module;
  r.environment_layout = environment_layout;
  r.color_format = color_format;
  r.reactive_format = reactive_format;

  // The visibility resolve binds the rain on surfaces from the start.
  r.surface_layout = surfaces ? std::move(surfaces) : surface_layout(context);
  if (ready) {
    make_ready(r, context);
  } else {
    // Only the surface group is made with the small textures; the map and ripple groups need
    // layouts that make_ready creates.
    make_textures(r, context, false);
    const std::array<gpu::Resource, 3> resources = {gpu::Resource::of(r.uniform), gpu::Resource::of(r.map.view),
                                                    gpu::Resource::of(r.ripples.view)};
    r.surface_group = gpu::bind_group(context, "rain on surfaces", r.surface_layout, resources);
  }
  return r;
}

// Builds the pipelines and the full-size textures once; later calls return at once. It runs from
// build, or from prepare in the first frame with active rain, and that frame carries the cost of
// the creation.
void make_ready(RainPasses& r, const gpu::GpuContext& context) {
  if (r.ready) return;
  WGPUSamplerDescriptor sampler = WGPU_SAMPLER_DESCRIPTOR_INIT;
  sampler.label = webgpu::view("rain light");
  sampler.magFilter = WGPUFilterMode_Linear;
  sampler.minFilter = WGPUFilterMode_Linear;
  r.light_sampler = webgpu::Sampler::adopt(wgpuDeviceCreateSampler(context.device.get(), &sampler));

  r.cover_pipeline = cover_pipeline(context, r.raster_layout, r.depth_module);

  r.map_layout = vg::LayoutEntries(WGPUShaderStage_Compute)
                     .uniform()
                     .texture(WGPUTextureSampleType_Depth)
                     .storage_texture(MAP_FORMAT, WGPUStorageTextureAccess_WriteOnly)
                     .finish(context, "rain map");
  const std::array<WGPUBindGroupLayout, 1> map_layouts = {r.map_layout.get()};
  r.map_pipeline = compute(context, "rain map", "rain/map.wgsl", map_layouts);

  r.ripple_layout = vg::LayoutEntries(WGPUShaderStage_Compute)
                        .uniform()
                        .storage_texture(RIPPLE_FORMAT, WGPUStorageTextureAccess_WriteOnly)
                        .finish(context, "rain ripples");
  const std::array<WGPUBindGroupLayout, 1> ripple_layouts = {r.ripple_layout.get()};
  r.ripple_pipeline = compute(context, "rain ripples", "rain/ripples.wgsl", ripple_layouts);

  // encode_light fills these seven bindings by position, so a change of order here needs the same
  // change there.
  r.light_layout = vg::LayoutEntries(WGPUShaderStage_Compute)
                       .uniform()
                       .uniform()  // the sun's shadows
                       .texture(WGPUTextureSampleType_Depth, WGPUTextureViewDimension_2DArray)
                       .sampler(WGPUSamplerBindingType_Comparison)
                       .storage(true)  // the scene's lights
                       .storage_texture(LIGHT_FORMAT, WGPUStorageTextureAccess_WriteOnly, WGPUTextureViewDimension_3D)
                       .storage_texture(LIGHT_FORMAT, WGPUStorageTextureAccess_WriteOnly, WGPUTextureViewDimension_3D)
                       .finish(context, "rain light");
  // The environment is group 1, and encode_light has to set it at that index.
  const std::array<WGPUBindGroupLayout, 2> light_layouts = {r.light_layout.get(), r.environment_layout.get()};
  r.light_pipeline = compute(context, "rain light", "rain/light.wgsl", light_layouts);

  // The seven resources in encode_draw follow this order.
  r.draw_layout = vg::LayoutEntries(WGPUShaderStage_Vertex | WGPUShaderStage_Fragment)
                      .uniform()
                      .uniform()  // the frame
                      .texture(WGPUTextureSampleType_UnfilterableFloat)  // the rain map
                      .texture(WGPUTextureSampleType_UnfilterableFloat)  // the scene's depth
                      .texture(WGPUTextureSampleType_Float, WGPUTextureViewDimension_3D)
                      .texture(WGPUTextureSampleType_Float, WGPUTextureViewDimension_3D)
                      .sampler(WGPUSamplerBindingType_Filtering)
                      .finish(context, "rain draw");
  r.draw_pipeline = draw_pipeline(context, r.draw_layout, r.color_format, r.reactive_format);

  // The full textures replace the small ones, and make_groups then rebuilds surface_group over
  // them. Callers should therefore take surface_group afresh rather than keep a copy from before.
  make_textures(r, context, true);
  make_groups(r, context);
  // The drawing reads the map too.
  r.draw_group = webgpu::BindGroup{};
  r.draw_depth = nullptr;
  r.ready = true;
}

// Advances the rain by one step, either wetting or drying. Both use exponentials of the step, so
// at a steady rate two half steps give the same result as one whole step.
void update_wetness(RainState& state, const clouds::WeatherPreset& weather, const wind::WindState& wind,
                    float seconds) {
  // A negative or NaN step fails the comparison and counts as zero.
  const float dt = seconds > 0.0f ? seconds : 0.0f;
  // The clock restarts only from a fully dry state, when there is no rain on screen whose motion
  // could jump.
  if (sum_of(state) == 0.0f) state.time = 0.0;
  state.time += dt;
  // Rain of 0.25 gives 40 x 0.125 = 5 mm/h, and full rain gives 40 mm/h.
  state.rate = 40.0f * std::pow(std::clamp(weather.rain, 0.0f, 1.0f), 1.5f);
  if (state.rate > 0.0f) {
    // The rain's strength: surfaces wet with a time constant of 40 / k
    // seconds, puddles fill towards k over 240 / k and never shrink in rain.
    const float k = state.rate / (3.0f + state.rate);
    // At 3 mm/h k is 0.5, so the time constant is 80 s; at 40 mm/h k is about 0.93 and it is about
    // 43 s.
    state.wetness += (1.0f - state.wetness) * (1.0f - std::exp(-dt * k / 40.0f));
    // When the rain eases and k falls from 0.8 to 0.5, puddles at 0.6 stay at 0.6, because the
    // difference is cut off at zero.
    state.puddles += std::max(k - state.puddles, 0.0f) * (1.0f - std::exp(-dt * k / 240.0f));
    return;
  }
  // Drying, faster in wind.
  const float s = 1.0f + glm::length(wind.now.mean) / 8.0f;
  // A mean wind of length 8 makes s equal 2, which halves the time constants to 150 s for wetness
  // and 450 s for puddles.
  state.wetness *= std::exp(-dt * s / 300.0f);
  state.puddles *= std::exp(-dt * s / 900.0f);
  // An exponential does not reach zero by itself. The cut lets active() turn false; from full
  // wetness in still air it comes after about 35 minutes.
  if (state.wetness < 0.001f) state.wetness = 0.0f;
  if (state.puddles < 0.001f) state.puddles = 0.0f;
}

// Reads the state that update_wetness has just set, writes the uniforms and the cover's view slot,
// and sets the instance counts. The result says whether the cover and the map must be encoded
// again this frame.
bool prepare(RainPasses& rain, const gpu::GpuContext& context, const vg::ViewSlots& slots, std::uint32_t slot,
             glm::vec3 camera_position, const wind::WindState& wind, const clouds::WeatherPreset&,
             float lod_threshold, float frame_seconds) {
  const RainState& state = rain.state;
  bool redraw = false;
  if (rain.active()) make_ready(rain, context);
  if (rain.active()) {
    const CoverView view = cover_view_for(camera_position, lod_threshold);
    // The cover is drawn again when the scene has changed, when there is none yet, or when the
    // snapped view or its detail threshold differs.
    if (rain.stale || !rain.cover_cache || *rain.cover_cache != view) {
      redraw = true;
      // The request is used up here, so a caller that ignores a true result would keep the old map
      // under the new corner and top.
      rain.stale = false;
      rain.cover_cache = view;
      rain.map_corner = view.corner;
      rain.map_top = view.top;
      // Adding half the width to the corner gives back the snapped centre of the view.
      const glm::vec3 eye(view.corner.x + COVER_HALF, view.top, view.corner.y + COVER_HALF);
      const auto texels = static_cast<float>(MAP_TEXELS);
      slots.write(context.queue, slot,
                  vg::PassView::ortho(view.view_proj, eye, texels, texels, COVER_PIXELS_PER_METRE, lod_threshold));
      objects::write(context, rain.map_params, MapParams{view.top, COVER_REACH, {0.0f, 0.0f}});
    }
  }

  const Drops drops = drops_for(state.rate);
  // NaN is tested first because std::clamp would pass it through. A frame of 1/60 s is raised to
  // 1/45 s, and one of 1/10 s is cut to 1/30 s.
  const float exposure = std::isnan(frame_seconds) ? 1.0f / 45.0f : std::clamp(frame_seconds, 1.0f / 45.0f, 1.0f / 30.0f);
  // A density of 0.5 with a layer scale of 1 gives 2 layers; the cap is 4 whatever the scale.
  const float layers = std::min(4.0f * drops.density * rain.detail.layers, 4.0f);
  glm::vec3 light_corner;
  std::array<std::uint32_t, 3> cells{};
  for (int axis = 0; axis < 3; ++axis) {
    // At least one cell an axis keeps the texture size valid. encode_light applies the same
    // minimum, and the two must agree or the corner would not fit the volume.
    cells[axis] = std::max(rain.detail.cells[axis], 1u);
    const float cell = rain.detail.cell_size;
    // The corner moves in whole cells, so the grid stays fixed in the world as the camera moves.
    // With cells of 2 m, 32 cells and a camera at 5.3, it is 4 - 32 = -28.
    light_corner[axis] =
        std::floor(camera_position[axis] / cell) * cell - 0.5f * cell * static_cast<float>(cells[axis]);
  }

  RainUniform& u = rain.host;
  // The last value tells the shaders that the map holds real content. redraw counts as well
  // because the uniform is written before encode_map sets drawn.
  u.map = {rain.map_corner, MAP_TEXEL_METRES, redraw || rain.drawn ? 1.0f : 0.0f};
  // The wrap is done in double precision and the result narrowed afterwards, which keeps the
  // fraction of a long-running clock.
  u.camera = {camera_position, static_cast<float>(std::fmod(state.time, static_cast<double>(SECONDS_WRAP)))};
  u.wind = {wind.now.mean, wind.now.offset};
  u.rain = {state.rate, drops.density, state.wetness, state.puddles};
  u.drops = {drops.diameter, drops.speed, exposure, layers};
  u.extra = {state.wetness, 0.0f, 0.0f, 0.0f};
  u.light = {light_corner, rain.detail.cell_size};
  // Written in dry frames too, since the surface group binds this uniform from the start and must
  // then read zero wetness.
  objects::write(context, rain.uniform, u);

  // The count is rounded up to whole layers: 1.2 layers draw two, while the uniform carries the
  // exact 1.2.
  const std::uint32_t ring = state.rate > 0.0f ? static_cast<std::uint32_t>(std::ceil(layers)) * DROPS_PER_LAYER : 0;
  for (std::uint32_t k = 0; k < RINGS; ++k) rain.instance_counts[k] = ring;
  rain.instance_counts[3] = state.rate > 0.0f ? SPLASH_DROPLETS : 0;
  // Drips depend on wetness and not on the rate, so they go on after the rain has stopped.
  rain.instance_counts[4] = state.wetness > 0.0f ? DRIPS : 0;
  return redraw;
}

// Culls the scene for the view from above, draws its depth and rebuilds the map from it. prepare
// must have written the slot's view and the map parameters first.
void encode_cover(RainPasses& rain, const webgpu::CommandEncoder& encoder, const vg::raster::RasterPipelines&,
                  const vg::culling::CullPipelines& cull, const webgpu::BindGroup& aux_scene_group,
                  const vg::SceneBindings& scene, vg::culling::CullResources& aux_cull,
                  const vg::raster::RasterBindGroups& raster_groups, std::uint32_t slot) {
  // The cull comes first because the draw below takes its counts from aux_cull.arguments. Other
  // auxiliary views use the same resources, so this draw must be encoded before the next view is
  // culled.
  vg::culling::run_view(cull, encoder, aux_scene_group, scene, slot, aux_cull, false);
  {
    WGPURenderPassDepthStencilAttachment depth = WGPU_RENDER_PASS_DEPTH_STENCIL_ATTACHMENT_INIT;
    depth.view = rain.cover_view.get();
    depth.depthLoadOp = WGPULoadOp_Clear;
    depth.depthStoreOp = WGPUStoreOp_Store;
    // The far end of the view. A texel with nothing drawn in it reads as open for the full
    // COVER_REACH.
    depth.depthClearValue = 1.0f;
    WGPURenderPassDescriptor desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
    desc.label = webgpu::view("rain cover");
    desc.depthStencilAttachment = &depth;
    const auto pass = webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(encoder.get(), &desc));
    // The dynamic offset selects this view's record within the shared slot buffer.
    const std::uint32_t offset = vg::slot_offset(slot);
    wgpuRenderPassEncoderSetPipeline(pass.get(), rain.cover_pipeline.get());
    wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, raster_groups.raster.get(), 1, &offset);
    wgpuRenderPassEncoderDrawIndirect(pass.get(), aux_cull.arguments.get(), vg::culling::ARGS_DRAW);
    wgpuRenderPassEncoderEnd(pass.get());
  }
  // The render pass has to be ended before a compute pass can begin on the same encoder, and the
  // map samples the depth which that pass stored.
  encode_map(rain, encoder);
}

void encode_map(RainPasses& rain, const webgpu::CommandEncoder& encoder) {
  const auto pass = begin_compute(encoder, "rain map");
  // The division drops a remainder, so MAP_TEXELS has to stay a multiple of 8 for the groups to
  // reach the last texels.
  run(pass, rain.map_pipeline, rain.map_group, MAP_TEXELS / 8, MAP_TEXELS / 8, 1);
  wgpuComputePassEncoderEnd(pass.get());
  // From now on prepare marks the map as usable even in frames that do not redraw it.
  rain.drawn = true;
}

void encode_light(RainPasses& rain, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                  const webgpu::BindGroup& environment, const shadow::SunShadows& shadows,
                  const scene::GpuScene& gpu_scene) {
  // Wet surfaces without falling rain still pass this test, so the volumes are ready for the
  // drips.
  if (!rain.active()) return;
  std::array<std::uint32_t, 3> cells{};
  for (int axis = 0; axis < 3; ++axis) cells[axis] = std::max(rain.detail.cells[axis], 1u);
  // The volumes are made on first use and again when the detail setting changes the cell counts;
  // the group that writes them is then rebuilt with them.
  if (!rain.has_targets() || rain.light_cells != cells) {
    rain.ambient_light = light_volume(context, "rain ambient light", cells);
    rain.sunlight = light_volume(context, "rain sunlight", cells);
    rain.light_cells = cells;
    const std::array<gpu::Resource, 7> resources = {
        gpu::Resource::of(rain.uniform),          gpu::Resource::of(shadows.uniform),
        gpu::Resource::of(shadows.array_view),    gpu::Resource::of(shadows.sampler),
        gpu::Resource::of(gpu_scene.lights),          gpu::Resource::of(rain.ambient_light->view),
        gpu::Resource::of(rain.sunlight->view)};
    rain.light_group = gpu::bind_group(context, "rain light", rain.light_layout, resources);
    // The drawing reads the old volumes: its group is made again.
    rain.draw_group = webgpu::BindGroup{};
    rain.draw_depth = nullptr;
  }
  if (!rain.has_targets()) fatal("just made");

  const auto pass = begin_compute(encoder, "rain light");
  wgpuComputePassEncoderSetPipeline(pass.get(), rain.light_pipeline.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, rain.light_group.get(), 0, nullptr);
  wgpuComputePassEncoderSetBindGroup(pass.get(), 1, environment.get(), 0, nullptr);
  // Adding 3 before dividing rounds up, so 33 cells get 9 groups where plain division would give 8
  // and leave the last cells unlit.
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), (cells[0] + 3) / 4, (cells[1] + 3) / 4, (cells[2] + 3) / 4);
  // run replaces the pipeline and group 0, so the ripples must come after the light's dispatch.
  // They are updated only while rain falls.
  if (rain.state.rate > 0.0f) run(pass, rain.ripple_pipeline, rain.ripple_group, RIPPLE_TEXELS / 8, RIPPLE_TEXELS / 8, 1);
  wgpuComputePassEncoderEnd(pass.get());
}

void encode_draw(RainPasses& rain, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
                 const webgpu::Buffer& frame_uniform, const webgpu::TextureView& color,
                 const webgpu::TextureView& reactive, const webgpu::TextureView& depth) {
  // The counts come from prepare and the volumes from encode_light; if either is lacking, nothing
  // is drawn and the attachments are left alone.
  if (!rain.has_draws() || !rain.has_targets()) return;
  // The group is cached against the depth view's handle, so a new depth target causes a rebuild.
  // make_ready and encode_light clear the group when they replace something it binds.
  if (!rain.draw_group || rain.draw_depth != depth.get()) {
    const std::array<gpu::Resource, 7> resources = {
        gpu::Resource::of(rain.uniform),         gpu::Resource::of(frame_uniform),
        gpu::Resource::of(rain.map.view),        gpu::Resource::of(depth),
        gpu::Resource::of(rain.ambient_light->view), gpu::Resource::of(rain.sunlight->view),
        gpu::Resource::of(rain.light_sampler)};
    rain.draw_group = gpu::bind_group(context, "rain draw", rain.draw_layout, resources);
    rain.draw_depth = depth.get();
  }
  std::array<WGPURenderPassColorAttachment, 2> attachments = {WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT,
                                                              WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT};
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    // Colour first and reactive mask second, the order of the blend targets in draw_pipeline.
    attachments[i].view = i == 0 ? color.get() : reactive.get();
    // The drops are blended over what earlier passes drew, so the contents must be loaded and not
    // cleared.
    attachments[i].loadOp = WGPULoadOp_Load;
    attachments[i].storeOp = WGPUStoreOp_Store;
  }
  WGPURenderPassDescriptor desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view("rain draw");
  desc.colorAttachmentCount = attachments.size();
  desc.colorAttachments = attachments.data();
  const auto pass = webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(encoder.get(), &desc));
  wgpuRenderPassEncoderSetPipeline(pass.get(), rain.draw_pipeline.get());
  wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, rain.draw_group.get(), 0, nullptr);
  for (std::uint32_t kind = 0; kind < rain.instance_counts.size(); ++kind) {
    const std::uint32_t n = rain.instance_counts[kind];
    // Six vertices make two triangles for an instance. The first instance carries the kind in the
    // bits from KIND_SHIFT up, so a shader can recover both from the instance index as long as n
    // stays below 1 << KIND_SHIFT.
    if (n > 0) wgpuRenderPassEncoderDraw(pass.get(), 6, n, 0, kind << KIND_SHIFT);
  }
  wgpuRenderPassEncoderEnd(pass.get());
}

bool prepare_frame(RainPasses& rain, const gpu::GpuContext& context, const vg::ViewSlots& slots, std::uint32_t slot,
                   glm::vec3 camera_position, const wind::WindState& wind, const clouds::WeatherPreset& weather,
                   const RainDetail& detail, float seconds, float lod_threshold, float frame_seconds) {
  // The detail and the wetness are set first because prepare reads both; in the other order this
  // frame would be drawn with the last frame's rain.
  rain.detail = detail;
  update_wetness(rain.state, weather, wind, seconds);
  return prepare(rain, context, slots, slot, camera_position, wind, weather, lod_threshold, frame_seconds);
}

}  // namespace tarnwick::render::rain
