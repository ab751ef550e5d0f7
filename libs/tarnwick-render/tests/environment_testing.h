#pragma once
// Probes of the WGSL that includes "common/environment.wgsl": a compute
// shader runs a few statements with the environment group bound at 1 over
// small hand-made textures and uniforms, and writes vec4s that the test
// compares with its own C++ evaluation. The textures are RGBA16 float, so
// the C++ side reads them through half floats too (`Image::sample`).

#include <gtest/gtest.h>

#include <glm/common.hpp>
#include <glm/gtc/packing.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gpu_objects.h"
#include "layout_entries.h"
#include "render_gpu_testing.h"
#include "tarnwick/render/clouds/mod.h"
#include "tarnwick/render/common/environment.h"
#include "tarnwick/render/frame.h"
#include "tarnwick/render/gi/volume.h"
#include "tarnwick/render/shaders.h"
#include "texel_reads.h"
#include "vg_testing.h"

namespace tarnwick::render::testing {

inline float half_of(float v) { return glm::unpackHalf1x16(glm::packHalf1x16(v)); }
inline glm::vec4 half_of(glm::vec4 v) { return {half_of(v.x), half_of(v.y), half_of(v.z), half_of(v.w)}; }

// RGBA texels of a 2-D or 3-D texture, x fastest, then y, then z.
struct Image {
  std::uint32_t width = 1, height = 1, depth = 1;
  std::vector<glm::vec4> texels{glm::vec4(0.0f)};
  // Texels reach the GPU as half floats (read-backs of other formats hold
  // their values exactly).
  bool half_float = true;

  static Image filled(std::uint32_t w, std::uint32_t h, std::uint32_t d, glm::vec4 value) {
    Image i;
    i.width = w, i.height = h, i.depth = d;
    i.texels.assign(std::size_t{w} * h * d, value);
    return i;
  }
  glm::vec4& at(std::uint32_t x, std::uint32_t y, std::uint32_t z = 0) {
    return texels[(std::size_t{z} * height + y) * width + x];
  }
  glm::vec4 texel(int x, int y, int z) const {
    const glm::vec4 v = texels[(std::size_t(z) * height + std::size_t(y)) * width + std::size_t(x)];
    return half_float ? half_of(v) : v;
  }

  // Linear filtering as a sampler does it: clamp to edge, or repeat along u.
  glm::vec4 sample(glm::vec3 uvw, bool repeat_u = false) const {
    const glm::vec3 size(width, height, depth);
    const glm::vec3 p = uvw * size - 0.5f;
    const glm::vec3 base = glm::floor(p);
    const glm::vec3 f = p - base;
    const auto index = [](int i, int n, bool repeat) {
      if (repeat) return ((i % n) + n) % n;
      return std::clamp(i, 0, n - 1);
    };
    glm::vec4 sum(0.0f);
    for (int corner = 0; corner < 8; ++corner) {
      const glm::ivec3 o(corner & 1, (corner >> 1) & 1, corner >> 2);
      const float w = (o.x ? f.x : 1.0f - f.x) * (o.y ? f.y : 1.0f - f.y) * (o.z ? f.z : 1.0f - f.z);
      if (w == 0.0f) continue;
      sum += w * texel(index(int(base.x) + o.x, int(width), repeat_u), index(int(base.y) + o.y, int(height), false),
                       index(int(base.z) + o.z, int(depth), false));
    }
    return sum;
  }
  glm::vec4 sample(glm::vec2 uv, bool repeat_u = false) const { return sample(glm::vec3(uv, 0.5f), repeat_u); }

  // An RGBA16 float texture holding the texels (and copy destination).
  webgpu::Texture upload(const gpu::GpuContext& context, std::string_view label, bool volume = false,
                         WGPUTextureUsage extra = WGPUTextureUsage_None) const {
    objects::TextureShape shape;
    shape.dimension = volume ? WGPUTextureDimension_3D : WGPUTextureDimension_2D;
    shape.width = width, shape.height = height, shape.depth_or_layers = depth;
    webgpu::Texture t = objects::texture(context, label, shape, WGPUTextureFormat_RGBA16Float,
                                         WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst | extra);
    std::vector<std::array<std::uint16_t, 4>> halves;
    halves.reserve(texels.size());
    for (const glm::vec4& v : texels) halves.push_back(objects::half4(v));
    WGPUTexelCopyTextureInfo destination = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    destination.texture = t.get();
    WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
    layout.bytesPerRow = width * 8;
    layout.rowsPerImage = height;
    const WGPUExtent3D extent{width, height, depth};
    wgpuQueueWriteTexture(context.queue.get(), &destination, halves.data(), halves.size() * 8, &layout, &extent);
    return t;
  }
};

// Everything the environment group binds, as plain data.
struct EnvironmentData {
  FrameUniform frame;
  gi::volume::VolumeParams volume;
  Image atlas = Image::filled(1, 1, 1, glm::vec4(0.0f));
  Image transmittance = Image::filled(1, 1, 1, glm::vec4(1.0f));
  Image sky_view = Image::filled(1, 1, 1, glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
  Image cloud_sky = Image::filled(1, 1, 1, glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
  Image shadow_map = Image::filled(1, 1, 1, glm::vec4(1.0f));
  Image shadow_mean = Image::filled(1, 1, 1, glm::vec4(1.0f));
  clouds::CloudUniform clouds;

  EnvironmentData() {
    frame.sea_level = -1.0e30f;
    // Every level far out of reach unless a test places them.
    for (glm::vec4& level : volume.levels) level = glm::vec4(1.0e9f, 1.0e9f, 1.0e9f, 1.0f);
  }
};

inline webgpu::Sampler environment_test_sampler(const gpu::GpuContext& context, WGPUAddressMode u) {
  WGPUSamplerDescriptor desc = WGPU_SAMPLER_DESCRIPTOR_INIT;
  desc.addressModeU = u;
  desc.magFilter = WGPUFilterMode_Linear;
  desc.minFilter = WGPUFilterMode_Linear;
  desc.mipmapFilter = WGPUMipmapFilterMode_Nearest;
  return webgpu::Sampler::adopt(wgpuDeviceCreateSampler(context.device.get(), &desc));
}

inline webgpu::TextureView view_of(const webgpu::Texture& t, bool volume) {
  return objects::view(t, volume ? WGPUTextureViewDimension_3D : WGPUTextureViewDimension_2D);
}

// The group-0 resources a probe's own declarations bind (none by default).
struct ProbeGroup {
  webgpu::BindGroupLayout layout;
  webgpu::BindGroup group;
};

// What a probe runs: library files to include after the environment, its own
// declarations, and the statements of `main` that write `out[0..count)`.
struct Probe {
  std::vector<std::string_view> includes;
  std::string declarations;
  std::string body;
  std::size_t count = 1;
};

// The probe's whole text: the environment, the includes, `out` at group 2.
inline std::string probe_text(const Probe& probe) {
  std::string text;
  std::set<std::string, std::less<>> seen;
  shaders::expand_includes("common/environment.wgsl", text, seen);
  for (std::string_view path : probe.includes) shaders::expand_includes(path, text, seen);
  text += "\n@group(2) @binding(0) var<storage, read_write> out: array<vec4f>;\n";
  text += probe.declarations;
  text += "\n@compute @workgroup_size(1) fn main() {\n" + probe.body + "\n}\n";
  return text;
}

// An "environment" bind group over the inputs, holding what it binds.
struct EnvironmentGroup {
  webgpu::Buffer frame, volume, clouds;
  webgpu::Texture atlas, transmittance, sky_view, cloud_sky, shadow_map, shadow_mean;
  webgpu::TextureView atlas_view, transmittance_view, sky_view_view, cloud_sky_view, shadow_map_view, shadow_mean_view;
  webgpu::Sampler clamp_sampler, repeat_sampler;
  webgpu::BindGroup group;

  EnvironmentGroup(const gpu::GpuContext& context, const webgpu::BindGroupLayout& layout, const EnvironmentData& in) {
    frame = objects::uniform_of(context, "frame", in.frame);
    volume = objects::uniform_of(context, "gi volume", in.volume);
    clouds = objects::uniform_of(context, "cloud params", in.clouds);
    atlas = in.atlas.upload(context, "gi atlas", true);
    transmittance = in.transmittance.upload(context, "sky transmittance");
    sky_view = in.sky_view.upload(context, "sky view");
    cloud_sky = in.cloud_sky.upload(context, "cloud panorama");
    shadow_map = in.shadow_map.upload(context, "cloud shadow");
    shadow_mean = in.shadow_mean.upload(context, "cloud shadow mean");
    atlas_view = objects::view(atlas, WGPUTextureViewDimension_3D);
    transmittance_view = view_of(transmittance, false);
    sky_view_view = view_of(sky_view, false);
    cloud_sky_view = view_of(cloud_sky, false);
    shadow_map_view = view_of(shadow_map, false);
    shadow_mean_view = view_of(shadow_mean, false);
    clamp_sampler = environment_test_sampler(context, WGPUAddressMode_ClampToEdge);
    repeat_sampler = environment_test_sampler(context, WGPUAddressMode_Repeat);
    const std::array<gpu::Resource, environment::BINDING_COUNT> resources = {
        gpu::Resource::of(frame),          gpu::Resource::of(volume),          gpu::Resource::of(atlas_view),
        gpu::Resource::of(clamp_sampler),  gpu::Resource::of(transmittance_view), gpu::Resource::of(sky_view_view),
        gpu::Resource::of(repeat_sampler), gpu::Resource::of(cloud_sky_view),  gpu::Resource::of(shadow_map_view),
        gpu::Resource::of(clouds),         gpu::Resource::of(shadow_mean_view)};
    group = gpu::bind_group(context, "environment", layout, resources);
  }
};

// A probe compiled once and run over any number of inputs.
class EnvironmentProbe {
 public:
  EnvironmentProbe(const gpu::GpuContext& context, const Probe& probe, const webgpu::BindGroupLayout& own_layout = {})
      : context_(context), count_(probe.count) {
    environment_layout_ = environment::bind_group_layout(context);
    out_layout_ = vg::LayoutEntries(WGPUShaderStage_Compute).storage(false).finish(context, "probe out");
    empty_layout_ = vg::LayoutEntries(WGPUShaderStage_Compute).finish(context, "none");
    const WGPUBindGroupLayout first = own_layout.get() != nullptr ? own_layout.get() : empty_layout_.get();
    const std::array<WGPUBindGroupLayout, 3> layouts = {first, environment_layout_.get(), out_layout_.get()};
    const webgpu::ShaderModule module =
        shaders::module_from_text(context.device, probe_text(probe), "environment probe");
    pipeline_ = gpu::compute_pipeline(context, "environment probe", module, "main", layouts);
  }

  // Runs the probe over the inputs and reads its vec4s back.
  std::vector<glm::vec4> run(const EnvironmentData& in, const webgpu::BindGroup& own = {}) const {
    const gpu::GpuContext& context = context_;
    const EnvironmentGroup environment(context, environment_layout_, in);
    const webgpu::Buffer out = storage_with(context, std::vector<std::byte>(count_ * sizeof(glm::vec4)));
    const std::array<gpu::Resource, 1> out_resources = {gpu::Resource::of(out)};
    const webgpu::BindGroup out_group = gpu::bind_group(context, "probe out", out_layout_, out_resources);
    const webgpu::BindGroup empty_group =
        gpu::bind_group(context, "none", empty_layout_, std::span<const gpu::Resource>{});
    const auto commands = encoder(context);
    {
      const auto pass =
          webgpu::ComputePassEncoder::adopt(wgpuCommandEncoderBeginComputePass(commands.get(), nullptr));
      wgpuComputePassEncoderSetPipeline(pass.get(), pipeline_.get());
      const WGPUBindGroup group0 = own.get() != nullptr ? own.get() : empty_group.get();
      wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group0, 0, nullptr);
      wgpuComputePassEncoderSetBindGroup(pass.get(), 1, environment.group.get(), 0, nullptr);
      wgpuComputePassEncoderSetBindGroup(pass.get(), 2, out_group.get(), 0, nullptr);
      wgpuComputePassEncoderDispatchWorkgroups(pass.get(), 1, 1, 1);
      wgpuComputePassEncoderEnd(pass.get());
    }
    submit(context, commands);
    return read_records<glm::vec4>(context, out.get(), 0, count_);
  }

 private:
  gpu::GpuContext context_;
  std::size_t count_;
  webgpu::BindGroupLayout environment_layout_, out_layout_, empty_layout_;
  webgpu::ComputePipeline pipeline_;
};

// Compiles a probe, runs it once over the inputs and reads its vec4s back.
inline std::vector<glm::vec4> run_environment_probe(const gpu::GpuContext& context, const EnvironmentData& in,
                                                    const Probe& probe, const ProbeGroup& own = {}) {
  return EnvironmentProbe(context, probe, own.layout).run(in, own.group);
}

// The texels of a box of a float texture's level 0, as an image.
inline Image read_image(const gpu::GpuContext& context, WGPUTextureView view, bool volume, glm::uvec3 origin,
                        glm::uvec3 size) {
  Image image;
  image.width = size.x, image.height = size.y, image.depth = size.z;
  image.texels = read_texels(context, view, volume ? TexelKind::Float3D : TexelKind::Float2D, size, origin);
  image.half_float = false;
  return image;
}

// A whole 2-D texture's texels.
inline Image read_image(const gpu::GpuContext& context, const gpu::TextureTarget& target) {
  Image image = read_image(context, target.view.get(), false, glm::uvec3(0), glm::uvec3(target.width, target.height, 1));
  // Half-float targets read back exactly as they are stored.
  image.half_float = target.format == WGPUTextureFormat_RGBA16Float;
  return image;
}

// WGSL literals of C++ values.
inline std::string wgsl(float v) {
  char text[48];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
  std::string s(text);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}
inline std::string wgsl(glm::vec2 v) { return "vec2f(" + wgsl(v.x) + ", " + wgsl(v.y) + ")"; }
inline std::string wgsl(glm::vec3 v) { return "vec3f(" + wgsl(v.x) + ", " + wgsl(v.y) + ", " + wgsl(v.z) + ")"; }

inline void expect_near(glm::vec4 got, glm::vec4 want, float relative, float absolute, const std::string& what) {
  for (int c = 0; c < 4; ++c) {
    EXPECT_NEAR(got[c], want[c], relative * std::fabs(want[c]) + absolute) << what << ", channel " << c;
  }
}

}  // namespace tarnwick::render::testing
