#pragma once
// A small stage for the water passes: one shared set of pipelines (the sea's
// surface and shading, the pond pass, the waves at 16 texels), a synthetic
// lit scene with its depth, motion, pyramid and normals written texel by
// texel, a camera without jitter, the sun's shadows lit everywhere and a
// plain environment (a black sky unless a test lights it).

#include <gtest/gtest.h>

#include <glm/gtc/packing.hpp>
#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "environment_testing.h"
#include "tarnwick/render/common/pass_resources.h"
#include "tarnwick/render/common/environment.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/ocean/pond_pass.h"
#include "tarnwick/render/ocean/spectrum.h"
#include "tarnwick/render/ocean/surface.h"
#include "tarnwick/render/ocean/waves.h"
#include "tarnwick/render/shadow/mod.h"
#include "tarnwick/render/vg/raster.h"

namespace tarnwick::render::testing {

constexpr std::uint32_t WATER_W = 32;
constexpr std::uint32_t WATER_H = 24;

// The shared pipelines, made once for the test program.
struct WaterStage {
  gpu::GpuContext context;
  webgpu::BindGroupLayout environment_layout;
  vg::raster::RasterPipelines raster;
  shadow::SunShadows shadows;
  ocean::surface::OceanSurface surface;
  ocean::pond::PondPass pond;
  ocean::spectrum::Ocean ocean;

  static WaterStage& get(const webgpu::Gpu& gpu) {
    static std::unique_ptr<WaterStage> stage;
    if (!stage) stage = std::make_unique<WaterStage>(context_of(gpu));
    return *stage;
  }

  explicit WaterStage(gpu::GpuContext c) : context(std::move(c)) {
    environment_layout = environment::bind_group_layout(context);
    raster = vg::raster::build(context, false, false, false);
    // The sun's shadows lit everywhere: tiny maps at the far depth.
    shadows.maps = objects::texture(context, "shadow maps", {WGPUTextureDimension_2D, 4, 4, 5, 1},
                                    WGPUTextureFormat_Depth32Float,
                                    WGPUTextureUsage_TextureBinding | WGPUTextureUsage_RenderAttachment);
    shadows.array_view = objects::view(shadows.maps, WGPUTextureViewDimension_2DArray);
    std::vector<webgpu::TextureView> layers;
    shadow::layer_views(shadows.maps, 0, 5, layers);
    WGPUSamplerDescriptor sampler = WGPU_SAMPLER_DESCRIPTOR_INIT;
    sampler.compare = WGPUCompareFunction_LessEqual;
    shadows.sampler = webgpu::Sampler::adopt(wgpuDeviceCreateSampler(context.device.get(), &sampler));
    shadows.uniform = objects::uniform_of(context, "shadow", shadows.shadows);
    const auto commands = encoder(context);
    for (const auto& layer : layers) clear_depth(commands, layer, 1.0f);
    submit(context, commands);
    surface = ocean::surface::build(context, environment_layout, raster, 8);
    pond = ocean::pond::build(context, environment_layout);
    ocean = ocean::spectrum::Ocean{};
    ocean.waves = ocean::waves::build(context, 16);
  }

  static void clear_depth(const webgpu::CommandEncoder& commands, const webgpu::TextureView& view, float value) {
    WGPURenderPassDepthStencilAttachment depth = WGPU_RENDER_PASS_DEPTH_STENCIL_ATTACHMENT_INIT;
    depth.view = view.get();
    depth.depthLoadOp = WGPULoadOp_Clear;
    depth.depthStoreOp = WGPUStoreOp_Store;
    depth.depthClearValue = value;
    WGPURenderPassDescriptor pass = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
    pass.depthStencilAttachment = &depth;
    wgpuRenderPassEncoderEnd(
        webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(commands.get(), &pass)).get());
  }
};

// The camera's frame uniform without jitter.
inline FrameUniform water_frame(const Camera& camera, std::uint32_t debug_view = 0, std::uint32_t frame_index = 0) {
  const frame::CameraMatrices m = frame::camera_matrices(camera, WATER_W, WATER_H, frame_index);
  sky::SkyLighting sky;
  sky.sun_direction = glm::normalize(glm::vec3(0.3f, 0.8f, -0.4f));
  sky.sun_illuminance = 10.0f;
  sky.sun_color = glm::vec3(1.0f);
  sky.sky_intensity = 1.0f;
  frame::UniformInputs inputs;
  inputs.frame_index = frame_index;
  inputs.debug_view = debug_view;
  inputs.temporal_accumulation = false;
  FrameUniform u = frame::fill_uniform(camera, WATER_W, WATER_H, m, std::nullopt, sky, inputs);
  u.view_proj = m.unjittered_view_proj;
  u.inv_view_proj = glm::inverse(m.unjittered_view_proj);
  u.jitter_ndc = glm::vec2(0.0f);
  return u;
}

// A lit scene of WATER_W x WATER_H: colour, reversed depth and motion per pixel.
struct SyntheticScene {
  std::vector<glm::vec4> colour = std::vector<glm::vec4>(WATER_W * WATER_H, glm::vec4(0.0f));
  std::vector<float> depth = std::vector<float>(WATER_W * WATER_H, 0.0f);
  std::vector<glm::vec2> motion = std::vector<glm::vec2>(WATER_W * WATER_H, glm::vec2(0.0f));
  gpu::TextureTarget lit, depth_target, motion_target, pyramid, normals;

  void upload(const gpu::GpuContext& context) {
    lit = gpu::storage_texture(context, "hdr", WATER_W, WATER_H, WGPUTextureFormat_RGBA16Float,
                               WGPUTextureUsage_CopyDst);
    depth_target = gpu::storage_texture(context, "gbuffer depth", WATER_W, WATER_H, WGPUTextureFormat_R32Float,
                                        WGPUTextureUsage_CopyDst);
    motion_target = gpu::storage_texture(context, "gbuffer motion", WATER_W, WATER_H, WGPUTextureFormat_RG32Float,
                                         WGPUTextureUsage_CopyDst);
    // The pyramid's level 0 is the same depth.
    pyramid = gpu::storage_texture(context, "depth pyramid", WATER_W, WATER_H, WGPUTextureFormat_R32Float,
                                   WGPUTextureUsage_CopyDst);
    normals = objects::filled_target(context, "gbuffer normal", WATER_W, WATER_H, WGPUTextureFormat_RGBA16Float,
                                     objects::half4(glm::vec4(0.0f, 1.0f, 0.0f, 0.0f)));
    std::vector<std::array<std::uint16_t, 4>> halves;
    for (const glm::vec4& c : colour) halves.push_back(objects::half4(c));
    write(context, lit, halves.data(), 8);
    write(context, depth_target, depth.data(), 4);
    write(context, pyramid, depth.data(), 4);
    write(context, motion_target, motion.data(), 8);
  }

  ocean::surface::SceneViews views() const {
    return {lit.view.get(),     depth_target.view.get(), motion_target.view.get(),
            pyramid.view.get(), normals.view.get(),      WATER_W,
            WATER_H};
  }

  static void write(const gpu::GpuContext& context, const gpu::TextureTarget& t, const void* data,
                    std::uint32_t texel_bytes) {
    WGPUTexelCopyTextureInfo dst = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    dst.texture = t.texture.get();
    WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
    layout.bytesPerRow = WATER_W * texel_bytes;
    layout.rowsPerImage = WATER_H;
    const WGPUExtent3D extent{WATER_W, WATER_H, 1};
    wgpuQueueWriteTexture(context.queue.get(), &dst, data, std::size_t{WATER_W} * WATER_H * texel_bytes, &layout,
                          &extent);
  }
};

// The reversed depth of a world point under the frame.
inline float depth_of(const FrameUniform& frame, glm::vec3 world) {
  const glm::vec4 clip = frame.view_proj * glm::vec4(world, 1.0f);
  return clip.z / clip.w;
}

// The world point at a pixel position and reversed depth.
inline glm::vec3 world_at(const FrameUniform& frame, glm::vec2 position, float depth) {
  const glm::vec2 ndc(position.x / WATER_W * 2.0f - 1.0f, 1.0f - position.y / WATER_H * 2.0f);
  const glm::vec4 h = frame.inv_view_proj * glm::vec4(ndc, depth, 1.0f);
  return glm::vec3(h) / h.w;
}

}  // namespace tarnwick::render::testing
