#pragma once
// A whole scene on the test device, culled, rasterised and resolved as the
// frame does it for its main view (or drawn in one orthographic view), with
// read-backs: for tests of what the placing passes do to a real scene's
// vertices. Also the helpers that go with it: installing a scene file,
// reading texels, the water line's and rain's stand-in groups, a steady
// wind in the wind field, and probes over explicitly numbered bindings.

#include <gtest/gtest.h>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/asset/paged.h"
#include "tarnwick/render/common/pass_resources.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/streaming/mod.h"
#include "tarnwick/render/vg/culling.h"
#include "tarnwick/render/vg/hzb.h"
#include "tarnwick/render/vg/raster.h"
#include "tarnwick/render/vg/resolve.h"
#include "tarnwick/render/vg/scene.h"
#include "tarnwick/render/vg/scene_bindings.h"
#include "tarnwick/render/vg/views.h"
#include "tarnwick/render/wind/mod.h"
#include "vg_testing.h"

namespace tarnwick::render::testing {

// The written scene uploaded whole, every page installed.
inline scene::GpuScene install(const gpu::GpuContext& context, const asset::SceneFile& file) {
  const auto pages = static_cast<std::uint32_t>(file.index.pages.size());
  scene::GpuScene uploaded = scene::upload(context, file.index, pages, &file.texture_levels, std::nullopt);
  auto opened = streaming::Streaming::open(context, file.index, pages);
  if (!opened) {
    ADD_FAILURE() << opened.error();
    return uploaded;
  }
  opened->install_at_open(context, uploaded, pages,
                          [&](std::uint32_t p) { return asset::paged::page_bytes(file, p); });
  return uploaded;
}

// The texels of a 2-D texture as four floats each, loaded by a compute pass
// (the G-buffer's colour targets are not copy sources).
inline std::vector<glm::vec4> read_texels(const gpu::GpuContext& context, const gpu::TextureTarget& target) {
  const std::size_t count = std::size_t{target.width} * target.height;
  const webgpu::Buffer out = storage_with(context, std::vector<std::byte>(count * 16));
  const std::string text = R"(
@group(0) @binding(0) var source: texture_2d<f32>;
@group(0) @binding(1) var<storage, read_write> out: array<vec4f>;
@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) id: vec3u) {
    let size = textureDimensions(source);
    if id.x < size.x && id.y < size.y { out[id.y * size.x + id.x] = textureLoad(source, id.xy, 0); }
}
)";
  std::array<WGPUBindGroupLayoutEntry, 2> entries = {WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT,
                                                     WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT};
  entries[0].binding = 0;
  entries[0].visibility = WGPUShaderStage_Compute;
  entries[0].texture.sampleType = WGPUTextureSampleType_UnfilterableFloat;
  entries[0].texture.viewDimension = WGPUTextureViewDimension_2D;
  entries[1].binding = 1;
  entries[1].visibility = WGPUShaderStage_Compute;
  entries[1].buffer.type = WGPUBufferBindingType_Storage;
  WGPUBindGroupLayoutDescriptor desc = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
  desc.entryCount = entries.size();
  desc.entries = entries.data();
  const auto layout = webgpu::BindGroupLayout::adopt(wgpuDeviceCreateBindGroupLayout(context.device.get(), &desc));
  const auto module = shaders::module_from_text(context.device, text, "read texels");
  const std::array<WGPUBindGroupLayout, 1> layouts = {layout.get()};
  const auto pipeline = gpu::compute_pipeline(context, "read texels", module, "main", layouts);
  const std::array<gpu::Resource, 2> resources = {gpu::Resource::of(target.view), gpu::Resource::of(out)};
  const auto group = gpu::bind_group(context, "read texels", layout, resources);
  const auto commands = encoder(context);
  const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(commands.get(), nullptr));
  wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), (target.width + 7) / 8, (target.height + 7) / 8, 1);
  wgpuComputePassEncoderEnd(pass.get());
  submit(context, commands);
  return read_records<glm::vec4>(context, out.get(), 0, count);
}

// Stand-ins for the water line's and the rain's groups: zero uniforms and
// one-texel maps, laid out as the resolve's shader declares them.
struct WaterAndRain {
  webgpu::BindGroupLayout waterline_layout, rain_layout;
  webgpu::BindGroup waterline, rain;
  webgpu::Buffer waterline_uniform, rain_uniform;
  gpu::TextureTarget waterline_map, rain_map, ripples;

  explicit WaterAndRain(const gpu::GpuContext& context) {
    const auto layout = [&](std::initializer_list<WGPUTextureSampleType> textures, const char* label) {
      std::vector<WGPUBindGroupLayoutEntry> entries;
      WGPUBindGroupLayoutEntry u = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
      u.binding = 0;
      u.visibility = WGPUShaderStage_Compute;
      u.buffer.type = WGPUBufferBindingType_Uniform;
      entries.push_back(u);
      for (WGPUTextureSampleType type : textures) {
        WGPUBindGroupLayoutEntry t = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
        t.binding = static_cast<std::uint32_t>(entries.size());
        t.visibility = WGPUShaderStage_Compute;
        t.texture.sampleType = type;
        t.texture.viewDimension = WGPUTextureViewDimension_2D;
        entries.push_back(t);
      }
      WGPUBindGroupLayoutDescriptor desc = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
      desc.label = webgpu::view(label);
      desc.entryCount = entries.size();
      desc.entries = entries.data();
      return webgpu::BindGroupLayout::adopt(wgpuDeviceCreateBindGroupLayout(context.device.get(), &desc));
    };
    waterline_layout = layout({WGPUTextureSampleType_UnfilterableFloat}, "water line for resolve");
    rain_layout = layout({WGPUTextureSampleType_UnfilterableFloat, WGPUTextureSampleType_Float}, "rain on surfaces");
    waterline_uniform = buffer(context, 32, WGPUBufferUsage_Uniform);
    rain_uniform = buffer(context, 112, WGPUBufferUsage_Uniform);
    waterline_map = gpu::storage_texture(context, "water line a", 1, 1, WGPUTextureFormat_RG32Float);
    rain_map = gpu::storage_texture(context, "rain map", 1, 1, WGPUTextureFormat_RGBA32Float);
    ripples = gpu::storage_texture(context, "rain ripples", 1, 1, WGPUTextureFormat_RGBA16Float);
    const std::array<gpu::Resource, 2> w = {gpu::Resource::of(waterline_uniform), gpu::Resource::of(waterline_map.view)};
    waterline = gpu::bind_group(context, "water line for resolve", waterline_layout, w);
    const std::array<gpu::Resource, 3> r = {gpu::Resource::of(rain_uniform), gpu::Resource::of(rain_map.view),
                                            gpu::Resource::of(ripples.view)};
    rain = gpu::bind_group(context, "rain on surfaces", rain_layout, r);
  }
};

// Binding numbers of group 0 and what they bind.
using Bindings = std::vector<std::pair<std::uint32_t, gpu::Resource>>;

// A compute probe: `entry` of `text` over `groups` workgroups, its group 0
// bound as listed; the layout comes from the text, so only the bindings
// `entry` uses may be listed.
inline void run_bound_probe(const gpu::GpuContext& context, std::string_view text, const Bindings& bindings,
                            glm::uvec3 groups = {1, 1, 1}, std::string_view entry = "main") {
  const webgpu::ShaderModule module = shaders::module_from_text(context.device, text, "probe");
  WGPUComputePipelineDescriptor desc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
  desc.compute.module = module.get();
  desc.compute.entryPoint = webgpu::view(entry);
  const auto pipeline = webgpu::ComputePipeline::adopt(wgpuDeviceCreateComputePipeline(context.device.get(), &desc));
  const auto layout = webgpu::BindGroupLayout::adopt(wgpuComputePipelineGetBindGroupLayout(pipeline.get(), 0));
  std::vector<WGPUBindGroupEntry> entries;
  for (const auto& [binding, r] : bindings) {
    WGPUBindGroupEntry e = WGPU_BIND_GROUP_ENTRY_INIT;
    e.binding = binding;
    e.buffer = r.buffer;
    e.offset = r.offset;
    e.size = r.size;
    e.textureView = r.view;
    e.sampler = r.sampler;
    entries.push_back(e);
  }
  WGPUBindGroupDescriptor group_desc = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
  group_desc.layout = layout.get();
  group_desc.entryCount = entries.size();
  group_desc.entries = entries.data();
  const auto group = webgpu::BindGroup::adopt(wgpuDeviceCreateBindGroup(context.device.get(), &group_desc));
  const auto commands = encoder(context);
  const auto pass = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(commands.get(), nullptr));
  wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
  wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
  wgpuComputePassEncoderDispatchWorkgroups(pass.get(), groups.x, groups.y, groups.z);
  wgpuComputePassEncoderEnd(pass.get());
  submit(context, commands);
}

// A steady wind (no gusts, no veer) filled into a scene's wind field by the
// wind pass: `now` this frame and `before` a frame ago (m/s, x and z), the
// field centred on `centre` with the parameter row's sway switch, times and
// fade distances.
struct SteadyWind {
  glm::vec2 now{0.0f};
  glm::vec2 before{0.0f};
  glm::vec2 centre{0.0f};
  float sway = 1.0f;
  float time = 1.0f;
  float previous_time = 1.0f - 1.0f / 60.0f;
  glm::vec2 fade{40.0f, 60.0f};
};

inline void fill_wind(const gpu::GpuContext& context, const scene::GpuScene& gpu_scene, const SteadyWind& w) {
  const wind::WindField field = wind::build_field(context, gpu_scene.wind_field.view);
  wind::FieldParams params;
  params.now.mean = w.now;
  params.now.time = w.time;
  params.previous.mean = w.before;
  params.previous.time = w.previous_time;
  params.origin = w.centre - glm::vec2(0.5f * (wind::FIELD_TEXELS - 1) * wind::FIELD_TEXEL);
  params.texel = wind::FIELD_TEXEL;
  params.sway = w.sway;
  params.fade = w.fade;
  const auto commands = encoder(context);
  wind::encode_field(field, context, commands, params);
  submit(context, commands);
}

// A perspective camera for the main view: looking from `eye` towards
// `target`.
struct RigCamera {
  glm::vec3 eye{0.0f};
  glm::vec3 target{0.0f, 0.0f, -1.0f};
  float fov_y = 0.8f;
  float near = 0.05f;
  std::uint32_t frame_index = 0;  // the jitter's

  glm::mat4 view() const { return glm::lookAt(eye, target, glm::vec3(0.0f, 1.0f, 0.0f)); }
  glm::mat4 unjittered(float aspect = 1.0f) const { return vg::reversed_z_projection(fov_y, aspect, near) * view(); }
};

// The frame uniform of a still camera (last frame's matrix is this frame's
// unjittered one) whose jittered matrix is `jittered`.
inline FrameUniform still_frame_uniform(const RigCamera& camera, const glm::mat4& jittered, std::uint32_t size,
                                        std::uint32_t debug_mode = 0) {
  FrameUniform f;
  f.view_proj = jittered;
  f.inv_view_proj = glm::inverse(jittered);
  f.unjittered_view_proj = camera.unjittered();
  f.prev_view_proj = f.unjittered_view_proj;
  f.view = camera.view();
  f.camera_position = camera.eye;
  f.viewport = {static_cast<float>(size), static_cast<float>(size)};
  f.inv_viewport = {1.0f / static_cast<float>(size), 1.0f / static_cast<float>(size)};
  f.near = camera.near;
  f.debug_mode = debug_mode;
  f.sun_direction = glm::normalize(glm::vec3(0.3f, 0.8f, 0.2f));
  f.mip_scale = 1.0f;
  f.sea_level = -1.0e30f;
  return f;
}

// The cull, raster and resolve passes over an installed scene, built with
// its skinning and swaying switches unless told otherwise.
class SceneRig {
 public:
  static constexpr std::uint32_t SIZE = 64;

  struct Switches {
    bool skinned;
    bool sways;
  };

  SceneRig(const gpu::GpuContext& context, const scene::GpuScene& scene, std::optional<Switches> switches = {})
      : context_(context),
        scene_(scene),
        switches_(switches.value_or(Switches{scene.any_skinned, scene.any_sways})),
        bindings_(vg::scene_bindings(scene)),
        cull_(vg::culling::build(context, switches_.skinned, switches_.sways)),
        raster_(vg::raster::build(context, scene.any_masked, switches_.skinned, switches_.sways)),
        slots_(context, static_cast<std::uint32_t>(scene.total_slots)),
        requests_(storage_with(context, std::vector<std::byte>(4 * 1024))),
        main_cull_(vg::culling::create_stats(context, cull_, "main cull", vg::culling::Capacities{4096, 1024, 256},
                                             requests_)),
        visibility_(vg::raster::visibility_targets(context, raster_, SIZE, SIZE)),
        pyramid_(vg::hzb::build(context, visibility_)),
        no_hzb_(gpu::storage_texture(context, "no hzb", 1, 1, WGPUTextureFormat_R32Float)),
        water_(context),
        gbuffer_(gbuffer::create_targets(context, SIZE, SIZE)),
        frame_buffer_(buffer(context, sizeof(FrameUniform), WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst)) {
    main_scene_ = vg::culling::scene_bind_group(cull_, context, slots_.buffer(), bindings_, pyramid_.chain);
    aux_scene_ = vg::culling::scene_bind_group(cull_, context, slots_.buffer(), bindings_, no_hzb_.view);
    const vg::raster::MaskedBindings masked{scene.materials.get(), scene.textures.base.color_view.get(),
                                            scene.textures.base.color_view.get(),
                                            scene.textures.base.color_view.get(), scene.material_sampler.get()};
    raster_groups_ = vg::raster::bind_groups(raster_, context, slots_.buffer(), bindings_, main_cull_, masked);
    resolve_ = vg::resolve::build(context, water_.waterline_layout, water_.rain_layout, switches_.skinned,
                                  switches_.sways, std::nullopt, scene.glow_maps.has_value());
    resolve_groups_ = vg::resolve::targets(resolve_, context, frame_buffer_, scene, visibility_, main_cull_, gbuffer_);
  }

  // The main view's frame through `camera`: both phases, each rasterised and
  // followed by the depth pyramid; then, when asked, the resolve under the
  // still camera's frame uniform. Gives the jittered matrix drawn with.
  glm::mat4 draw(const RigCamera& camera, bool resolve = false, std::uint32_t debug_mode = 0) {
    vg::MainViewInput input;
    input.view = camera.view();
    input.position = camera.eye;
    input.fov_y = camera.fov_y;
    input.near = camera.near;
    input.width = SIZE;
    input.height = SIZE;
    input.frame_index = camera.frame_index;
    input.hzb_size = {pyramid_.shape.width, pyramid_.shape.height};
    vg::MainViewHistory history;
    const glm::mat4 jittered = vg::main_views(input, history).first.raster_view_proj;
    history = vg::MainViewHistory{};
    vg::main_view_fill(context_.queue, slots_, input, history);
    const FrameUniform uniform = still_frame_uniform(camera, jittered, SIZE, debug_mode);
    wgpuQueueWriteBuffer(context_.queue.get(), frame_buffer_.get(), 0, &uniform, sizeof uniform);
    const auto commands = encoder(context_);
    vg::raster::clear_depth(commands, visibility_);
    for (std::uint32_t phase = 0; phase < 2; ++phase) {
      vg::culling::run_view(cull_, commands, main_scene_, bindings_, phase, main_cull_, phase == 1);
      vg::raster::dispatch(raster_, commands, raster_groups_, phase, main_cull_, visibility_);
      vg::hzb::dispatch(pyramid_, commands);
    }
    if (resolve) vg::resolve::dispatch(resolve_, commands, resolve_groups_, water_.waterline, water_.rain, SIZE, SIZE);
    submit(context_, commands);
    return jittered;
  }

  // One orthographic view (no occlusion, every instance, `lod_scale`
  // pixels a metre) in the main cull's lists, after clearing the depth.
  void draw_ortho(const glm::mat4& view_proj, const glm::vec3& position, float lod_scale) {
    vg::PassView view = vg::PassView::ortho(view_proj, position, SIZE, SIZE, lod_scale, 1.0f);
    view.instance_filter = vg::INSTANCES_ALL;
    view.allow_software = vg::RASTER_SMALL_TO_SOFTWARE;
    slots_.write(context_.queue, vg::SLOT_FIRST_CASCADE, view);
    const auto commands = encoder(context_);
    vg::raster::clear_depth(commands, visibility_);
    vg::culling::run_view(cull_, commands, aux_scene_, bindings_, vg::SLOT_FIRST_CASCADE, main_cull_, false);
    vg::raster::dispatch(raster_, commands, raster_groups_, vg::SLOT_FIRST_CASCADE, main_cull_, visibility_);
    submit(context_, commands);
  }

  std::vector<float> depth() const { return read_records<float>(context_, visibility_.depth.get(), 0, SIZE * SIZE); }
  std::vector<std::uint32_t> ids() const {
    return read_records<std::uint32_t>(context_, visibility_.ids.get(), 0, SIZE * SIZE);
  }
  std::vector<vg::VisibleCluster> visible() const {
    const auto& c = main_cull_.capacities;
    return read_records<vg::VisibleCluster>(context_, main_cull_.visible.get(), 0, c.opaque + c.masked);
  }
  std::vector<glm::vec4> motion() const { return read_texels(context_, gbuffer_.motion); }

  // The instance drawn at each pixel, or none where nothing was.
  std::vector<std::optional<std::uint32_t>> instances() const {
    const auto d = depth();
    const auto id = ids();
    const auto list = visible();
    std::vector<std::optional<std::uint32_t>> out(d.size());
    for (std::size_t i = 0; i < d.size(); ++i)
      if (d[i] > 0.0f) out[i] = list.at(id[i] >> 7).instance;
    return out;
  }

  const vg::raster::VisibilityBuffer& visibility() const { return visibility_; }
  const vg::culling::CullResources& main_cull() const { return main_cull_; }
  const webgpu::Buffer& frame_buffer() const { return frame_buffer_; }
  const webgpu::Buffer& view_slots() const { return slots_.buffer(); }
  Switches switches() const { return switches_; }

 private:
  gpu::GpuContext context_;
  const scene::GpuScene& scene_;
  Switches switches_;
  vg::SceneBindings bindings_;
  vg::culling::CullPipelines cull_;
  vg::raster::RasterPipelines raster_;
  vg::ViewSlots slots_;
  webgpu::Buffer requests_;
  vg::culling::CullResources main_cull_;
  vg::raster::VisibilityBuffer visibility_;
  vg::hzb::Hzb pyramid_;
  gpu::TextureTarget no_hzb_;
  WaterAndRain water_;
  gbuffer::GBuffer gbuffer_;
  webgpu::Buffer frame_buffer_;
  webgpu::BindGroup main_scene_, aux_scene_;
  vg::raster::RasterBindGroups raster_groups_;
  vg::resolve::ResolvePipelines resolve_;
  vg::resolve::ResolveBindGroups resolve_groups_;
};

}  // namespace tarnwick::render::testing
