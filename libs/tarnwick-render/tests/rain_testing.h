/*
 * Gives the rain's GPU tests inputs with known numbers, and a CPU calculation to hold the shaders'
 * output against. A Cover fills an array of depths in memory; draw_depth paints such an array into
 * a depth texture, and rain_map_of works out from the same array the four floats a texel should
 * hold, so both sides start from one set of numbers. The arrays are row-major, N values to a row,
 * and a depth of 1 means that nothing was drawn there. PlainEnvironment fills the environment's
 * bindings with constant textures, and RainFixture builds the passes before each test.
 */
#pragma once
// What the rain's GPU tests share: a hand-drawn cover depth and the rain map
// the shaders make of it, a painter of depth textures, and an environment of
// one plain sky.

#include <gtest/gtest.h>

#include <glm/common.hpp>
#include <glm/gtc/packing.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gpu_objects.h"
#include "shader_math.h"
#include "tarnwick/render/common/environment.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/rain/mod.h"
#include "tarnwick/render/renderer.h"
#include "tarnwick/render/shaders.h"
#include "tarnwick/render/vg/raster.h"
#include "tarnwick/webgpu/testing.h"
#include "vg_testing.h"

namespace tarnwick::render::testing {

// The fragment shader in draw_depth and the expected map both count on this width; the shader has
// it written out as 512u, so the two must change together.
inline constexpr int N = 512;
// Far below what top - d * reach gives for a Cover, whose lowest possible height is 150 - 400 =
// -250 m, so a plain comparison tells drawn texels from undrawn ones.
inline constexpr float NOTHING = -1.0e5f;


// Draws `depth` (N x N, row after row) into a depth texture through a
// fragment shader that writes its depth.
inline void draw_depth(const gpu::GpuContext& context, const webgpu::TextureView& target, const std::vector<float>& depth) {
  // `depth` must hold all N x N values: the shader's last index is 511 * 512 + 511 = 262143.
  const webgpu::Buffer values = storage_with(context, std::as_bytes(std::span(depth)));
  // Vertices 0, 1 and 2 land at (-1, -1), (3, -1) and (-1, 3), one triangle that covers the whole
  // target. A fragment's position is its pixel centre, so u32() turns 0.5 into column or row 0.
  const std::string text = R"(
@group(0) @binding(0) var<storage, read> depth: array<f32>;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
    return vec4f(f32(i & 1u) * 4.0 - 1.0, f32(i >> 1u) * 4.0 - 1.0, 0.0, 1.0);
}
@fragment fn fs(@builtin(position) p: vec4f) -> @builtin(frag_depth) f32 {
    return depth[u32(p.y) * 512u + u32(p.x)];
}
)";
  const webgpu::ShaderModule module = shaders::module_from_text(context.device, text, "depth painter");
  WGPUDepthStencilState stencil = WGPU_DEPTH_STENCIL_STATE_INIT;
  stencil.format = WGPUTextureFormat_Depth32Float;
  stencil.depthWriteEnabled = WGPUOptionalBool_True;
  // With Always, each value replaces the cleared depth whatever it is, so the texture ends up
  // holding the array's own numbers.
  stencil.depthCompare = WGPUCompareFunction_Always;
  WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
  fragment.module = module.get();
  fragment.entryPoint = webgpu::view("fs");
  WGPURenderPipelineDescriptor desc = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
  desc.vertex.module = module.get();
  desc.vertex.entryPoint = webgpu::view("vs");
  desc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  desc.depthStencil = &stencil;
  desc.multisample.count = 1;
  desc.fragment = &fragment;
  const auto pipeline = webgpu::RenderPipeline::adopt(wgpuDeviceCreateRenderPipeline(context.device.get(), &desc));
  const auto layout = webgpu::BindGroupLayout::adopt(wgpuRenderPipelineGetBindGroupLayout(pipeline.get(), 0));
  const std::array<gpu::Resource, 1> resources = {gpu::Resource::of(values)};
  const auto group = gpu::bind_group(context, "depth painter", layout, resources);
  WGPURenderPassDepthStencilAttachment attachment = WGPU_RENDER_PASS_DEPTH_STENCIL_ATTACHMENT_INIT;
  attachment.view = target.get();
  attachment.depthLoadOp = WGPULoadOp_Clear;
  attachment.depthStoreOp = WGPUStoreOp_Store;
  attachment.depthClearValue = 1.0f;
  WGPURenderPassDescriptor pass_desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
  pass_desc.depthStencilAttachment = &attachment;
  const auto commands = encoder(context);
  const auto pass = webgpu::RenderPassEncoder::adopt(wgpuCommandEncoderBeginRenderPass(commands.get(), &pass_desc));
  wgpuRenderPassEncoderSetPipeline(pass.get(), pipeline.get());
  wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
  wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
  wgpuRenderPassEncoderEnd(pass.get());
  submit(context, commands);
}

// The rain map as the shaders make it from the cover's depth.
inline std::vector<glm::vec4> rain_map_of(const std::vector<float>& depth, float top, float reach) {
  // Coordinates past the border repeat the border texel, so the neighbourhoods below need no
  // special case at the edges. With top 150 and reach 400, a depth of 0.3675 gives 3 m.
  const auto height = [&](int x, int y) {
    const float d = depth[std::clamp(y, 0, N - 1) * N + std::clamp(x, 0, N - 1)];
    return d >= 1.0f ? NOTHING : top - d * reach;
  };
  std::vector<glm::vec4> map(N * N);
  for (int y = 0; y < N; ++y) {
    for (int x = 0; x < N; ++x) {
      const float h = height(x, y);
      // An undrawn texel keeps 0 in the last channel, where a drawn one has 1, and takes no part
      // in the steps below.
      if (h <= NOTHING) {
        map[y * N + x] = {NOTHING, 0.0f, 0.0f, 0.0f};
        continue;
      }
      float sum = 0.0f, count = 0.0f;
      for (int dy = -4; dy <= 4; ++dy)
        for (int dx = -4; dx <= 4; ++dx) {
          // Leaves a disc of 49 texels, the centre among them, with a radius of 4 texels or 1 m.
          if (dx * dx + dy * dy > 16) continue;
          const float other = height(x + dx, y + dy);
          // Undrawn texels and those 25 cm or more higher stay out of the mean, so a wall or roof
          // close by does not make flat ground look like a hollow. The centre itself passes the
          // test.
          if (other > NOTHING && other < h + 0.25f) {
            sum += other;
            count += 1.0f;
          }
        }
      const float around = sum / std::max(count, 1.0f);
      // Rise over two texels, 0.5 m, along the steeper axis. Beside an undrawn texel the
      // difference is near 1e5, which brings `level` and with it the hollow to 0.
      const float slope = std::max(std::abs(height(x + 1, y) - height(x - 1, y)),
                                   std::abs(height(x, y + 1) - height(x, y - 1))) / 0.5f;
      // Full up to a slope of 0.06, none from 0.12 on; a slope of 0.09 gives 0.5.
      const float level = 1.0f - smoothstep(0.06f, 0.12f, slope);
      // How far the texel lies below its surroundings, at most 6 cm. At the centre of Cover's bowl
      // h is -0.04, the disc's mean about -0.0275 and the slope 0, so the hollow is about 0.0125.
      const float hollow = std::clamp(around - h, 0.0f, 0.06f) * level;
      float eave = 0.0f;
      // Steps of 45 degrees, rounded to whole texels, visit the eight direct neighbours.
      for (int i = 0; i < 8; ++i) {
        const float a = static_cast<float>(i) * 0.785398f;
        const float other = height(x + static_cast<int>(std::round(std::cos(a))), y + static_cast<int>(std::round(std::sin(a))));
        // Keeps the highest edge between 1.2 m and 25 m above the texel, as a height and not as a
        // difference. Next to Cover's ground the 3 m roof and the 4 m wall count, the 40 m tower
        // does not.
        if (other - h > 1.2f && other - h < 25.0f) eave = std::max(eave, other);
      }
      map[y * N + x] = {h, hollow, eave, 1.0f};
    }
  }
  return map;
}

// A hand-drawn scene seen from 150 m above its ground: open ground at 0 with
// a shallow bowl in it, a roof 3 m up, a wall 4 m high, a tower 40 m high,
// and a strip where nothing was drawn.
struct Cover {
  static constexpr float TOP = 150.0f;
  static constexpr float REACH = 400.0f;
  std::vector<float> depth = std::vector<float>(N * N);

  // The inverse of the height in rain_map_of when that is called with TOP and REACH: ground at 0 m
  // has depth 0.375, the tower at 40 m has 0.275.
  static float depth_of(float height) { return (TOP - height) / REACH; }
  Cover() {
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x) {
        float h = 0.0f;
        const float bowl = std::hypot(static_cast<float>(x - 100), static_cast<float>(y - 100));
        // The steepest slope rain_map_of measures in the bowl is 0.0256 / 0.5 = 0.0512, below
        // 0.06, so the hollow there is not weakened.
        if (bowl < 5.0f) h = -0.04f * (1.0f - bowl * bowl / 25.0f);  // 4 cm deep, gently sloped
        if (x >= 200 && x < 240 && y >= 200 && y < 240) h = 3.0f;   // the roof
        if (x >= 300 && x < 304 && y >= 100 && y < 200) h = 4.0f;   // the wall
        if (x >= 400 && x < 404 && y >= 400 && y < 404) h = 40.0f;  // the tower
        // Columns 500 to 511 are the undrawn strip, in all rows.
        depth[y * N + x] = x >= 500 ? 1.0f : depth_of(h);
      }
  }
};

// An environment of one sky colour, one transmittance and no clouds, over a
// frame with the sun high.
struct PlainEnvironment {
  static constexpr glm::vec3 SKY{0.05f, 0.08f, 0.12f};
  static constexpr glm::vec3 TRANSMITTANCE{0.9f, 0.8f, 0.7f};
  FrameUniform frame;
  webgpu::Buffer frame_buffer, volume_params, cloud_params;
  gpu::TextureTarget transmittance, sky_view, cloud_sky, cloud_shadow, one;
  webgpu::Texture atlas;
  webgpu::TextureView atlas_view;
  webgpu::Sampler sampler;
  webgpu::BindGroup group;

  PlainEnvironment(const gpu::GpuContext& context, const webgpu::BindGroupLayout& layout, std::uint32_t lights) {
    frame.camera_position = {5.0f, 2.0f, -3.0f};
    frame.sun_direction = glm::normalize(glm::vec3(0.3f, 0.8f, 0.5f));
    frame.sun_illuminance = 10.0f;
    frame.sun_color = {1.0f, 0.9f, 0.8f};
    frame.sky_intensity = 2.0f;
    frame.light_count = lights;
    // So far down that no point of a test's scene lies below the sea.
    frame.sea_level = -1.0e30f;
    frame_buffer = objects::uniform_of(context, "frame", frame);
    volume_params = objects::buffer(context, "volume", 96, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
    cloud_params = objects::buffer(context, "clouds", 80, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
    const auto plain = [&](const char* label, glm::vec4 texel) {
      return objects::filled_target(context, label, 4, 4, WGPUTextureFormat_RGBA16Float, objects::half4(texel));
    };
    transmittance = plain("transmittance", glm::vec4(TRANSMITTANCE, 1.0f));
    sky_view = plain("sky view", glm::vec4(SKY, 1.0f));
    cloud_sky = plain("no clouds", {0.0f, 0.0f, 0.0f, 1.0f});
    cloud_shadow = plain("no cloud shadow", glm::vec4(1.0f));
    atlas = objects::texture(context, "atlas", {WGPUTextureDimension_3D, 1, 1, 1, 1}, WGPUTextureFormat_RGBA16Float,
                             WGPUTextureUsage_TextureBinding);
    atlas_view = objects::view(atlas, WGPUTextureViewDimension_3D);
    WGPUSamplerDescriptor desc = WGPU_SAMPLER_DESCRIPTOR_INIT;
    desc.magFilter = WGPUFilterMode_Linear;
    desc.minFilter = WGPUFilterMode_Linear;
    sampler = webgpu::Sampler::adopt(wgpuDeviceCreateSampler(context.device.get(), &desc));
    EnvironmentInputs in;
    in.frame = frame_buffer.get();
    in.volume_params = volume_params.get();
    in.volume_atlas = atlas_view.get();
    in.clamp_sampler = sampler.get();
    in.transmittance = transmittance.view.get();
    in.sky_view = sky_view.view.get();
    in.repeat_sampler = sampler.get();
    in.cloud_sky = cloud_sky.view.get();
    in.cloud_shadow_map = cloud_shadow.view.get();
    in.cloud_params = cloud_params.get();
    // The mean of a constant texture is that constant, so one view serves both bindings.
    in.cloud_shadow_mean = cloud_shadow.view.get();
    group = make_environment_bind_group(context, layout, in);
  }
};

// The shared device with the rain's passes built over real raster pipelines
// and the environment's layout.
struct RainFixture : public ::testing::Test {
  void SetUp() override {
    TARNWICK_REQUIRE_GPU(gpu);
    gpu_ = &gpu;
    context_ = context_of(gpu);
    raster_ = vg::raster::build(context_, false, false, false);
    environment_layout_ = environment::bind_group_layout(context_);
    // Needs the raster pipelines and the environment's layout, so both are made before it.
    rain_ = rain::build(context_, raster_, environment_layout_, WGPUTextureFormat_RGBA16Float);
  }

  const webgpu::Gpu* gpu_ = nullptr;
  gpu::GpuContext context_;
  vg::raster::RasterPipelines raster_;
  webgpu::BindGroupLayout environment_layout_;
  rain::RainPasses rain_;
};

}  // namespace tarnwick::render::testing
