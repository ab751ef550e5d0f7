#include "tarnwick/render/ocean/surface.h"

#include <algorithm>
#include <atomic>

#include "gpu_objects.h"
#include "tarnwick/render/shaders.h"
#include "vg/layout_entries.h"

namespace tarnwick::render::ocean::surface {

namespace {

std::atomic<std::uint64_t> next_targets{1};
std::atomic<std::uint64_t> next_surface{1};

constexpr std::uint32_t GROUP_SIDE = 8;

gpu::TextureTarget water_target(const gpu::GpuContext& context, std::string_view label, std::uint32_t width,
                                std::uint32_t height, WGPUTextureFormat format, WGPUTextureUsage extra) {
  return gpu::storage_texture(context, label, width, height, format, WGPUTextureUsage_RenderAttachment | extra);
}

}  // namespace

WaterTargets create_targets(const gpu::GpuContext& context, std::uint32_t width, std::uint32_t height,
                            bool has_sea) {
  WaterTargets t;
  t.width = std::max(width, 1u);
  t.height = std::max(height, 1u);
  if (has_sea) {
    gpu::TextureTarget depth;
    depth.width = t.width;
    depth.height = t.height;
    depth.format = WGPUTextureFormat_Depth32Float;
    depth.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_TextureBinding;
    depth.texture = objects::texture(context, "water depth", {WGPUTextureDimension_2D, t.width, t.height, 1, 1},
                                     depth.format, depth.usage);
    depth.view = objects::view(depth.texture, WGPUTextureViewDimension_2D);
    t.water_depth = std::move(depth);
    t.water_calm = water_target(context, "water calm", t.width, t.height, WGPUTextureFormat_RG32Float,
                                WGPUTextureUsage_None);
  }
  t.scene = water_target(context, "scene with water", t.width, t.height, WGPUTextureFormat_RGBA16Float,
                         WGPUTextureUsage_None);
  t.scene_depth = water_target(context, "scene depth with water", t.width, t.height, WGPUTextureFormat_R32Float,
                               WGPUTextureUsage_CopySrc);
  t.scene_motion = water_target(context, "scene motion with water", t.width, t.height, WGPUTextureFormat_RG32Float,
                                WGPUTextureUsage_CopySrc);
  t.generation = next_targets.fetch_add(1);
  return t;
}

PassThrough build_pass_through(const gpu::GpuContext& context) {
  PassThrough p;
  p.layout = vg::LayoutEntries(WGPUShaderStage_Compute)
                 .texture(WGPUTextureSampleType_UnfilterableFloat)
                 .texture(WGPUTextureSampleType_UnfilterableFloat)
                 .texture(WGPUTextureSampleType_UnfilterableFloat)
                 .storage_texture(WGPUTextureFormat_RGBA16Float, WGPUStorageTextureAccess_WriteOnly)
                 .storage_texture(WGPUTextureFormat_R32Float, WGPUStorageTextureAccess_WriteOnly)
                 .storage_texture(WGPUTextureFormat_RG32Float, WGPUStorageTextureAccess_WriteOnly)
                 .finish(context, "water pass-through");
  const webgpu::ShaderModule module = shaders::module(context.device, "ocean/pass_through.wgsl");
  const std::array<WGPUBindGroupLayout, 1> layouts = {p.layout.get()};
  p.pipeline = gpu::compute_pipeline(context, "water pass-through", module, "main", layouts);
  return p;
}

void encode_pass_through(const PassThrough& pass, const gpu::GpuContext& context,
                         const webgpu::CommandEncoder& encoder, const SceneViews& scene, const WaterTargets& targets) {
  const std::array<gpu::Resource, 6> resources = {
      gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, scene.lit, nullptr},
      gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, scene.depth, nullptr},
      gpu::Resource{nullptr, 0, WGPU_WHOLE_SIZE, scene.motion, nullptr},
      gpu::Resource::of(targets.scene.view),
      gpu::Resource::of(targets.scene_depth.view),
      gpu::Resource::of(targets.scene_motion.view)};
  const webgpu::BindGroup group = gpu::bind_group(context, "water pass-through", pass.layout, resources);
  WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
  desc.label = webgpu::view("water pass-through");
  const auto p = webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(encoder.get(), &desc));
  wgpuComputePassEncoderSetPipeline(p.get(), pass.pipeline.get());
  wgpuComputePassEncoderSetBindGroup(p.get(), 0, group.get(), 0, nullptr);
  wgpuComputePassEncoderDispatchWorkgroups(p.get(), (targets.width + GROUP_SIDE - 1) / GROUP_SIDE,
                                           (targets.height + GROUP_SIDE - 1) / GROUP_SIDE, 1);
  wgpuComputePassEncoderEnd(p.get());
}

// Stand-in: no sea is drawn; the surface carries the scene over.
OceanSurface build(const gpu::GpuContext& context, const webgpu::BindGroupLayout&, const vg::raster::RasterPipelines&,
                   std::uint32_t cells) {
  OceanSurface s;
  s.cells = cells;
  s.uniform = objects::buffer(context, "ocean surface", SURFACE_UNIFORM_SIZE,
                              WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
  s.pass_through = build_pass_through(context);
  s.generation = next_surface.fetch_add(1);
  return s;
}

void update_patches(OceanSurface&, const gpu::GpuContext&, glm::vec3, float, const OceanPreset&, const spectrum::Ocean&,
                    const wind::WindSnapshot&) {}

void encode(OceanSurface& surface, const gpu::GpuContext& context, const webgpu::CommandEncoder& encoder,
            const webgpu::Buffer&, const webgpu::BindGroup&, const spectrum::Ocean&, const shadow::SunShadows&,
            const SceneViews& scene, const WaterTargets& targets) {
  encode_pass_through(surface.pass_through, context, encoder, scene, targets);
}

}  // namespace tarnwick::render::ocean::surface
